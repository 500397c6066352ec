#include "companion/updater.h"

#include <fmt/format.h>

#include <utility>

#include "build_config.h"
#include "companion/client_paths.h"
#include "companion/site.h"
#include "core/path.h"
#include "platform/file.h"
#include "platform/platform.h"

namespace morrow::companion {

using core::Context;
using core::Error;
using core::Errorf;
using core::Result;

namespace {

constexpr int64_t kSignatureLimit = 1024;

// The publication time as the refusal message shows it: to the second, in
// the offset it was written with.
std::string publishedText(const updates::Timestamp& t) {
  auto text = updates::formatTimestamp(t, false);
  return text ? *text : std::string();
}

HttpClient::Options clientOptions() {
  using namespace std::chrono_literals;
  HttpClient::Options o;
  // TLS is part of curl's connect phase, so one limit covers the
  // connection and the handshake. No overall limit: each use sets its own
  // deadline through its context.
  o.connectTimeout = 15s;
  o.headerTimeout = 20s;
  o.maxRedirects = 10;
  return o;
}

}  // namespace

Result<std::unique_ptr<Updater>> newUpdater(std::shared_ptr<Config> cfg, core::Logger& log) {
  return newUpdater(std::move(cfg), log, UpdaterOptions{});
}

Result<std::unique_ptr<Updater>> newUpdater(std::shared_ptr<Config> cfg, core::Logger& log,
                                            UpdaterOptions options) {
  auto key = updates::ParsePublicKey(options.key.empty() ? build::manifestKey : options.key);
  if (!key) return core::Fail(key.error());
  if (options.version.empty()) options.version = build::version;
  if (options.goos.empty()) options.goos = platform::platformName();
  return std::unique_ptr<Updater>(
      new Updater(std::move(cfg), log, std::move(*key), std::move(options)));
}

Updater::Updater(std::shared_ptr<Config> cfg, core::Logger& log, std::string key,
                 UpdaterOptions options)
    : cfg(std::move(cfg)),
      log(log),
      dir_(core::joinPath(core::dirName(this->cfg->path()), "updates")),
      key(std::move(key)),
      version(std::move(options.version)),
      client(clientOptions()),
      goos(std::move(options.goos)),
      timing(options.timing),
      installer_({.cfg = this->cfg,
                  .log = log,
                  .updatesDir = dir_,
                  .client = client,
                  .lockTimeout = timing.lockTimeout,
                  .downloadTimeout = timing.downloadTimeout,
                  .removalLockTimeout = timing.removalLockTimeout,
                  .busy = [this] { return busy(); },
                  .report = [this](Progress p) { setContent(std::move(p)); },
                  .heldManifest = [this] { return currentManifest(); },
                  .manifestURL = [this] { return manifestURL(); }}),
      busy_([] { return false; }) {}

void Updater::setBusy(std::function<bool()> busy) {
  std::lock_guard lock(mu);
  busy_ = std::move(busy);
}

bool Updater::busy() const {
  std::function<bool()> fn;
  {
    std::lock_guard lock(mu);
    fn = busy_;
  }
  // Asked outside mu: the game's report takes the game's own lock.
  return fn && fn();
}

void Updater::watchContent(std::function<void(const Progress&)> fn) {
  std::lock_guard lock(mu);
  watch_ = std::move(fn);
}

void Updater::setContent(Progress p) {
  std::function<void(const Progress&)> watch;
  {
    std::lock_guard lock(mu);
    content = p;
    watch = watch_;
  }
  if (watch) watch(p);
}

std::optional<updates::Manifest> Updater::currentManifest() const {
  std::lock_guard lock(mu);
  return manifest;
}

std::string Updater::latestCompanion(const updates::Manifest& m) const {
  auto release = m.CompanionFor(goos);
  return release ? release->Version : std::string();
}

std::string Updater::manifestURL() const {
  return std::string(siteOrigin(cfg->snapshot().Site)) + "/downloads/manifest.json";
}

Result<std::string> Updater::get(const Context& ctx, const std::string& url, int64_t limit) const {
  HttpRequest req;
  req.url = url;
  req.headers.Add("Cache-Control", "no-cache");
  req.bodyLimit = limit + 1;
  std::string body;
  auto onHead = [&](const HttpResponseHead& head) -> Error {
    if (head.status != 200) return Errorf("{} answered HTTP {}", url, head.status);
    return {};
  };
  auto onBody = [&](std::string_view piece) -> Error {
    body.append(piece);
    return {};
  };
  if (auto err = client.Stream(ctx, req, onHead, onBody)) return core::Fail(err);
  if (static_cast<int64_t>(body.size()) > limit) {
    return core::Fail(Errorf("{} is larger than {} bytes", url, limit));
  }
  return body;
}

Result<Updater::Fetched> Updater::fetchManifest(const Context& ctx) const {
  if (auto err = checkSite(cfg->snapshot().Site)) return core::Fail(err);
  const std::string url = manifestURL();
  auto document = get(ctx, url, updates::kMaxManifestSize);
  if (!document) return core::Fail(document.error());
  auto signature = get(ctx, url + ".sig", kSignatureLimit);
  if (!signature) return core::Fail(signature.error());
  auto m = updates::Open(key, *document, *signature);
  if (!m) return core::Fail(m.error());
  return Fetched{std::move(*m), std::move(*document), std::move(*signature)};
}

std::optional<updates::Manifest> Updater::cachedManifest() {
  auto document = platform::readFile(core::joinPath(dir_, "manifest.json"));
  auto signature = platform::readFile(core::joinPath(dir_, "manifest.json.sig"));
  if (!document || !signature) return std::nullopt;
  auto m = updates::Open(key, *document, *signature);
  if (!m) {
    log.Warn("the cached update manifest does not verify", {{"err", m.error()}});
    return std::nullopt;
  }
  return std::move(*m);
}

Result<updates::Manifest> Updater::Refresh(const Context& ctx) {
  std::optional<updates::Manifest> held = currentManifest();
  if (!held) held = cachedManifest();

  Result<Fetched> fetched = core::Fail(Error::New("not fetched"));
  {
    // One deadline for both requests.
    core::ScopedContext fetchCtx(Context::WithTimeout(ctx, timing.fetchTimeout));
    fetched = fetchManifest(fetchCtx);
  }
  if (fetched && held && fetched->manifest.Published.compare(held->Published) < 0) {
    fetched = core::Fail(
        Errorf("the site's manifest ({}) is older than the one this companion has ({})",
               publishedText(fetched->manifest.Published), publishedText(held->Published)));
  }

  if (!fetched) {
    const Error& err = fetched.error();
    std::optional<updates::Manifest> inUse;
    {
      std::lock_guard lock(mu);
      // A refresh running beside this one may have adopted a newer manifest
      // meanwhile; falling back never goes behind what is in use.
      if (!manifest) manifest = held;
      if (manifest) offline = err.Text();
      inUse = manifest;
    }
    if (!inUse)
      return core::Fail(Errorf("the Oru: Morrow update information could not be read: {}", err));
    log.Warn("using the cached update manifest", {{"err", err}});
    return std::move(*inUse);
  }

  // The cached pair and the manifest in use change together, so that two
  // refreshes running at once never leave the signature of one beside the
  // document of the other, nor adopt an older manifest over a newer one.
  std::lock_guard cacheLock(cacheMu);
  std::optional<updates::Manifest> current = currentManifest();
  if (current && fetched->manifest.Published.compare(current->Published) < 0) {
    std::lock_guard lock(mu);
    offline.clear();
    return *manifest;
  }
  if (!platform::makeDirs(dir_, 0700)) {
    // The signature goes first: after an interruption the pair does not
    // verify and is replaced by the next fetch, rather than a new document
    // standing beside an old signature that happens to be read first.
    (void)platform::writeFileAtomic(core::joinPath(dir_, "manifest.json.sig"), fetched->signature);
    (void)platform::writeFileAtomic(core::joinPath(dir_, "manifest.json"), fetched->document);
  }
  std::lock_guard lock(mu);
  manifest = fetched->manifest;
  offline.clear();
  return fetched->manifest;
}

void Updater::offerCompanion(const updates::Manifest& m) {
  const std::string latest = latestCompanion(m);
  Progress p;
  if (updates::Newer(latest, version)) {
    p = {.State = "available",
         .Message = "Morrow Companion " + latest + " is available (you have " + version + ")."};
  } else if (updates::ParseVersion(version)) {
    p = {.State = "current", .Message = "Morrow Companion " + version + " is up to date."};
  } else {
    p = {.State = "current", .Message = "A development build."};
  }
  std::lock_guard lock(mu);
  companion = std::move(p);
}

core::OrderedJson Updater::Status() const {
  Progress contentCopy, companionCopy;
  std::string offlineCopy;
  std::optional<updates::Manifest> m;
  {
    std::lock_guard lock(mu);
    contentCopy = content;
    companionCopy = companion;
    offlineCopy = offline;
    m = manifest;
  }
  core::OrderedJson j;
  j["companion"] = companionCopy.toJson();
  j["content"] = contentCopy.toJson();
  if (m) {
    j["contentVersion"] = m->Content.Version;
    j["latestCompanion"] = latestCompanion(*m);
  }
  j["offline"] = offlineCopy;
  return j;
}

std::string Updater::UpdateAvailable() const {
  auto m = currentManifest();
  if (!m) return {};
  std::string latest = latestCompanion(*m);
  return updates::Newer(latest, version) ? latest : std::string();
}

void Updater::Check(const Context& ctx) {
  auto m = Refresh(ctx);
  if (!m) {
    log.Warn("no update information", {{"err", m.error()}});
    setContent({.State = "error", .Message = m.error().Text()});
    return;
  }
  offerCompanion(*m);
  // Nothing is installed while the game runs or starts, and nothing is
  // reported while no game folder is set.
  if (busy() || !clientRoot(cfg->snapshot().ClientPath)) return;
  if (auto err = EnsureContent(ctx, *m)) {
    log.Warn("the Oru: Morrow content is not ready", {{"err", err}});
  }
}

Error Updater::EnsureContent(const Context& ctx, const updates::Manifest& m) {
  return installer_.Ensure(ctx, m, false);
}

Error Updater::Prepare(const Context& ctx) {
  auto m = Refresh(ctx);
  if (!m) {
    setContent({.State = "error", .Message = m.error().Text()});
    return m.error();
  }
  if (auto err = installer_.Ensure(ctx, *m, true)) {
    return Errorf("the Oru: Morrow content is not ready: {}", err);
  }
  offerCompanion(*m);
  return {};
}

Error Updater::RemoveContent() { return installer_.Remove(); }

void Updater::Run(const Context& ctx) {
  if (auto cached = cachedManifest()) {
    std::lock_guard lock(mu);
    if (!manifest) manifest = std::move(cached);
  }
  for (;;) {
    Check(ctx);
    // Counted from the end of each check, so checks never overlap here.
    if (!ctx.WaitFor(timing.checkEvery)) return;
  }
}

}  // namespace morrow::companion
