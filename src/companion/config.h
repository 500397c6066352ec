// The settings store: the companion's per-user state between runs.
//
// One Config, made by loadConfig at start, is shared by every part of the
// program for the life of the process. Its fields live in a ConfigRecord
// behind the Config's lock `mu`, so reads and changes from any thread are
// safe against a save running on another:
//
//   std::string site = cfg.snapshot().Site;           // a consistent copy
//   if (auto err = cfg.change([&](ConfigRecord& r) {  // change, then save
//         r.ClientPath = path;
//       })) { ... }
//
// "config.json" holds the record as one JSON object, keys in field order,
// indented by two spaces, with every empty key but "installationId" left out
// and no line break after the closing brace. The refresh token is stored
// sealed (protect) and base64-encoded, never in the clear.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"

namespace morrow::companion {

using core::Error;
using core::Result;

// The connection settings; also used on their own for the defaults.
struct Settings {
  std::string Site;  // account-site origin as typed; siteOrigin trims it
  std::string Login;  // host:port of the realm's login service
  bool LoginPlaintext = false;  // reach the login service without TLS
  std::string Realm;

  bool operator==(const Settings&) const = default;
};

// The account-site origin that addresses are built on: `site` with every
// trailing "/" removed.
std::string_view siteOrigin(std::string_view site);

// The stored record: the Settings fields (at the top level of the JSON
// object) followed by these.
struct ConfigRecord : Settings {
  std::string InstallationID;  // 32 lowercase hex digits, made once
  std::string ClientPath;      // game folder or client executable
  std::string Runner;          // launch settings
  std::string ProtonPath;
  std::string WinePrefix;
  std::string LaunchOptions;
  std::string AccountID;       // the signed-in account
  std::string AccountName;
  std::string RefreshToken;    // sealed with protect, then standard base64

  bool operator==(const ConfigRecord&) const = default;
};

// The defaults applied on load to an empty Site, Login and Realm: the build's
// account-site origin and login host:port, and "morrow".
Settings defaultSettings();

// "MorrowCompanion" under the configuration base (platform::configBase; the
// relative "MorrowCompanion" when there is none). Not created here.
std::string configDir();
// The older folder whose files migrateConfig copies: "OruMorrow/Companion"
// under the same base.
std::string legacyConfigDir();

class Config {
 public:
  // A record stored at `path` (the full path of "config.json"). Nothing is
  // read or written until save.
  explicit Config(std::string path, ConfigRecord record = {});
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  const std::string& path() const { return path_; }

  // A copy of the record, taken under mu.
  ConfigRecord snapshot() const;
  // Applies fn to the record under mu, then saves. The change stays in
  // memory even when the save fails. fn must not call back into this Config.
  Error change(const std::function<void(ConfigRecord&)>& fn);

  // Writes the file: creates its folder (0700), encodes the record, writes
  // path + ".tmp" (0600) and renames it over path. Holds mu throughout, so
  // saves never interleave and the file is always replaced whole; on any
  // error the previous file stays as it was.
  Error save();

  // The plain refresh token; empty when there is none or it cannot be
  // decoded or opened (another user, another machine, damaged text). Such a
  // stored text stays until the next sign-in or sign-out replaces it.
  std::string refreshToken() const;

  // Stores a new sign-in: seals the token (a failure returns errDPAPI and
  // changes nothing), sets AccountID, AccountName and RefreshToken, saves and
  // returns the save's result.
  Error setSignIn(std::string_view accountID, std::string_view name,
                  std::string_view refreshToken);

  // Forgets the sign-in (AccountID, AccountName, RefreshToken) and saves;
  // every other field stays.
  Error signOut();

 private:
  mutable std::mutex mu;  // guards record_; held for the whole of a save
  ConfigRecord record_;
  const std::string path_;
};

// The bytes of "config.json" for a record.
std::string encodeConfig(const ConfigRecord& record);
// Parses "config.json": keys match fields without regard to letter case,
// unknown keys are ignored, null or missing leaves a field empty; malformed
// JSON or a value of the wrong type is an error.
Result<ConfigRecord> decodeConfig(std::string_view text);

// Copies the legacy folder's "config.json", "updates/manifest.json",
// "updates/manifest.json.sig" and "updates/content-state.json" into the
// configuration folder, byte for byte, but only when the configuration
// folder has no "config.json" yet. Failures are silent: a file that cannot be
// read or written is simply not copied. The legacy folder is left untouched.
void migrateConfig();
void migrateConfig(const std::string& dir, const std::string& legacyDir);

// Reads "config.json" in the configuration folder (a missing file gives an
// empty record), makes an installation id when there is none, fills the
// defaults, corrects a stored "discovery" realm on the default site to
// "morrow", and saves. A read error other than a missing file, a parse error
// or a failed save is returned.
Result<std::shared_ptr<Config>> loadConfig();
Result<std::shared_ptr<Config>> loadConfig(const std::string& dir);

// Data protection for the refresh token, bound to the build's entropy text;
// both fail with platform::errDPAPI ("windows data protection failed").
Result<std::string> protect(std::string_view plain);
Result<std::string> unprotect(std::string_view sealed);

}  // namespace morrow::companion
