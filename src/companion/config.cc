/*
 * Keeps the per-user settings as one JSON record under the platform's configuration base.
 * loadConfig decodes the file, or starts from an empty record. It fills in an installation id and
 * the defaults, saves once, and then hands out a shared Config. After that, reads go through
 * snapshot, and writes go through change, which edits the record under mu and rewrites the whole
 * file. migrateConfig copies the legacy files before loading, and the refresh token passes through
 * protect and base64 in both directions.
 */
#include "companion/config.h"

#include "build_config.h"
#include "core/json_record.h"
#include "core/path.h"
#include "core/text.h"
#include "platform/file.h"
#include "platform/platform.h"

namespace morrow::companion {

namespace {

constexpr std::string_view kFolder = "MorrowCompanion";
constexpr std::string_view kFile = "config.json";
constexpr std::string_view kDefaultRealm = "morrow";

// An empty base makes every path below relative to the current directory.
std::string base() {
  // With no base the folders are relative: under the current directory.
  return platform::configBase();
}

}  // namespace

std::string_view siteOrigin(std::string_view site) {
  while (!site.empty() && site.back() == '/') site.remove_suffix(1);
  return site;
}

Settings defaultSettings() {
  Settings s;
  s.Site = std::string(build::site);
  s.Login = std::string(build::login);
  s.Realm = std::string(kDefaultRealm);
  return s;
}

std::string configDir() { return core::joinPath(base(), kFolder); }

std::string legacyConfigDir() {
  return core::joinPath(core::joinPath(base(), "OruMorrow"), "Companion");
}

// ---- the file's bytes ----

std::string encodeConfig(const ConfigRecord& r) {
  // The ordered object keeps insertion order, so the keys appear in the file in the order of the
  // calls below.
  core::OrderedJson o = core::OrderedJson::object();
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  text("site", r.Site);
  text("login", r.Login);
  // A false flag is left out, just like empty text.
  if (r.LoginPlaintext) o["loginPlaintext"] = true;
  text("realm", r.Realm);
  o["installationId"] = r.InstallationID;  // always written
  text("clientPath", r.ClientPath);
  text("runner", r.Runner);
  text("protonPath", r.ProtonPath);
  text("winePrefix", r.WinePrefix);
  text("launchOptions", r.LaunchOptions);
  text("accountId", r.AccountID);
  text("accountName", r.AccountName);
  text("refreshToken", r.RefreshToken);
  // A path typed by the player may hold bytes that are not UTF-8; they are
  // written as U+FFFD rather than failing the whole save.
  return core::DumpJson(o, 2);
}

// Reads loginPlaintext first and then each text key in turn; the first key that fails stops the
// whole decode.
Result<ConfigRecord> decodeConfig(std::string_view text) {
  auto doc = core::ParseJson(text);
  if (!doc) return core::Fail(doc.error());
  core::JsonReader in(*doc);
  ConfigRecord r;
  const std::pair<const char*, std::string*> texts[] = {
      {"site", &r.Site},
      {"login", &r.Login},
      {"realm", &r.Realm},
      {"installationId", &r.InstallationID},
      {"clientPath", &r.ClientPath},
      {"runner", &r.Runner},
      {"protonPath", &r.ProtonPath},
      {"winePrefix", &r.WinePrefix},
      {"launchOptions", &r.LaunchOptions},
      {"accountId", &r.AccountID},
      {"accountName", &r.AccountName},
      {"refreshToken", &r.RefreshToken},
  };
  if (auto err = in.Read("loginPlaintext", r.LoginPlaintext)) return core::Fail(err);
  for (const auto& [key, field] : texts) {
    if (auto err = in.Read(key, *field)) return core::Fail(err);
  }
  return r;
}

// ---- Config ----

Config::Config(std::string path, ConfigRecord record)
    : record_(std::move(record)), path_(std::move(path)) {}

ConfigRecord Config::snapshot() const {
  std::lock_guard lk(mu);
  return record_;
}

// The lock is released before save because save takes mu again, and std::mutex is not recursive.
// Another change can run in the gap, and save then writes whatever record is current.
Error Config::change(const std::function<void(ConfigRecord&)>& fn) {
  {
    std::lock_guard lk(mu);
    fn(record_);
  }
  return save();
}

Error Config::save() {
  std::lock_guard lk(mu);
  if (auto err = platform::makeDirs(core::dirName(path_), 0700)) return err;
  return platform::writeFileAtomic(path_, encodeConfig(record_));
}

// The token is copied under the lock and decoded outside it; any failed step gives an empty
// string, not an error.
std::string Config::refreshToken() const {
  std::string stored;
  {
    std::lock_guard lk(mu);
    stored = record_.RefreshToken;
  }
  if (stored.empty()) return {};
  auto sealed = core::Unbase64(stored);
  if (!sealed) return {};
  auto plain = unprotect(*sealed);
  if (!plain) return {};
  return std::move(*plain);
}

Error Config::setSignIn(std::string_view accountID, std::string_view name,
                        std::string_view refreshToken) {
  // Sealing happens before the record is touched, so a failure leaves both memory and the file
  // unchanged.
  auto sealed = protect(refreshToken);
  if (!sealed) return sealed.error();
  return change([&](ConfigRecord& r) {
    r.AccountID = std::string(accountID);
    r.AccountName = std::string(name);
    r.RefreshToken = core::Base64(*sealed);
  });
}

Error Config::signOut() {
  return change([](ConfigRecord& r) {
    r.AccountID.clear();
    r.AccountName.clear();
    r.RefreshToken.clear();
  });
}

// ---- migration and loading ----

void migrateConfig() { migrateConfig(configDir(), legacyConfigDir()); }

void migrateConfig(const std::string& dir, const std::string& legacyDir) {
  // Only config.json is checked: if it exists, no update file is copied, even when those files are
  // missing.
  if (platform::fileInfo(core::joinPath(dir, kFile))) return;
  for (std::string_view rel : {"config.json", "updates/manifest.json",
                               "updates/manifest.json.sig", "updates/content-state.json"}) {
    auto data = platform::readFile(core::joinPath(legacyDir, rel));
    if (!data) continue;
    std::string target = core::joinPath(dir, rel);
    // A folder that cannot be made skips only this file; the loop goes on with the next.
    if (platform::makeDirs(core::dirName(target), 0700)) continue;
    (void)platform::writeFileAtomic(target, *data);
  }
}

Result<std::shared_ptr<Config>> loadConfig() { return loadConfig(configDir()); }

Result<std::shared_ptr<Config>> loadConfig(const std::string& dir) {
  std::string path = core::joinPath(dir, kFile);
  ConfigRecord r;
  auto data = platform::readFile(path);
  if (data) {
    auto decoded = decodeConfig(*data);
    if (!decoded) return core::Fail(decoded.error());
    r = std::move(*decoded);
  } else if (!data.error().Is(core::ErrNotExist)) {
    return core::Fail(data.error());
  }

  // 16 random bytes give 32 hex digits.
  if (r.InstallationID.empty()) r.InstallationID = core::Hex(core::RandomBytes(16));
  Settings d = defaultSettings();
  if (r.Site.empty()) r.Site = d.Site;
  if (r.Login.empty()) r.Login = d.Login;
  if (r.Realm.empty()) r.Realm = d.Realm;
  // Older releases stored "discovery" as the realm of the default site; that
  // realm is now "morrow". A realm on any other site is the player's choice.
  if (core::EqualFold(siteOrigin(r.Site), siteOrigin(d.Site)) &&
      core::EqualFold(r.Realm, "discovery")) {
    r.Realm = d.Realm;
  }

  auto cfg = std::make_shared<Config>(std::move(path), std::move(r));
  // Saving at once stores a newly made id and the defaults; if that save fails, the load fails
  // too.
  if (auto err = cfg->save()) return core::Fail(err);
  return cfg;
}

// ---- data protection ----

Result<std::string> protect(std::string_view plain) {
  return platform::protect(plain, build::sealEntropy);
}

Result<std::string> unprotect(std::string_view sealed) {
  return platform::unprotect(sealed, build::sealEntropy);
}

}  // namespace morrow::companion
