// The companion's one object for updates.
//
// The Updater fetches the signed update manifest from the account site,
// keeps the last verified copy in the updates folder so the companion still
// knows its content offline, tells whether a newer companion release exists,
// and has its ContentInstaller (content.h) install and remove the realm's
// content file. The page reads where that work stands through Status, which
// takes one short lock and never waits behind a download.
//
//   auto u = newUpdater(cfg, log);           // fatal at start on error
//   u.value()->setBusy([&] { return game.Busy(); });
//   std::jthread task([&](std::stop_token) { u.value()->Run(ctx); });
//
// Locks, always taken in this order: the installer's contentMu (a whole
// installation or removal), then the content lock file shared with other
// companions, then mu (briefly, for the manifest, offline text and progress
// records). mu is never held across network, disk or process waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "companion/config.h"
#include "companion/content.h"
#include "companion/http.h"
#include "companion/progress.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json_record.h"
#include "core/log.h"
#include "updates/manifest.h"

namespace morrow::companion {

// Waits the updater uses; tests shorten them.
struct UpdaterTiming {
  std::chrono::milliseconds checkEvery = std::chrono::hours(1);       // Run: after each check
  std::chrono::milliseconds fetchTimeout = std::chrono::seconds(15);  // manifest + signature
  std::chrono::milliseconds lockTimeout = std::chrono::seconds(300);  // content lock, installing
  std::chrono::milliseconds downloadTimeout = std::chrono::seconds(600);   // the patch
  std::chrono::milliseconds removalLockTimeout = std::chrono::seconds(5);  // content lock, removing
};

// What newUpdater takes besides the settings and the log. The defaults are
// the build's: its manifest key and version, and this system's platform name.
struct UpdaterOptions {
  std::string key;      // base64 Ed25519 public key; empty: build::manifestKey
  std::string version;  // running companion's version; empty: build::version
  std::string goos;     // platform name; empty: platform::platformName()
  UpdaterTiming timing;
};

class Updater;

// Makes the one Updater of the process. Fails only with "not a base64
// Ed25519 public key" when the key does not decode, a build fault that start
// -up treats as fatal. The updates folder is the settings file's folder plus
// "updates"; nothing is read or written here.
core::Result<std::unique_ptr<Updater>> newUpdater(std::shared_ptr<Config> cfg, core::Logger& log);
core::Result<std::unique_ptr<Updater>> newUpdater(std::shared_ptr<Config> cfg, core::Logger& log,
                                                  UpdaterOptions options);

class Updater {
 public:
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Installs the game session's busy report (start-up, before Run). Until
  // then the game counts as idle.
  void setBusy(std::function<bool()> busy);

  // The update task: adopts the cached manifest at once (so the page shows
  // the content version before the first fetch ends), then checks now and
  // again one hour after each check ends, until ctx ends.
  void Run(const core::Context& ctx);

  // One full check: Refresh, the companion release offer, and, unless the
  // game is busy or no game folder is set, EnsureContent. Failures end up in
  // the content progress and the log, not in a return value.
  void Check(const core::Context& ctx);

  // Fetches, verifies and adopts the site's manifest (15 s for both
  // requests) and caches it, signature first. When the fetch fails, or the
  // site's manifest was published before the one held, the held (or cached)
  // manifest stays in use with `offline` set, as a success; without one:
  // "the Oru: Morrow update information could not be read: %w".
  core::Result<updates::Manifest> Refresh(const core::Context& ctx);

  // Sets the companion release state from a manifest.
  void offerCompanion(const updates::Manifest& m);

  // The page's view, members in ascending key order: "companion",
  // "content", "contentVersion" and "latestCompanion" (both only while a
  // manifest is held), "offline".
  core::OrderedJson Status() const;

  // The newer companion release's version, or empty text.
  std::string UpdateAvailable() const;

  // Content (forwarded to the ContentInstaller) ---------------------------

  // Brings the game folder to what the manifest describes: checks the
  // content file and, when it is not the published one, checks the stock
  // file, downloads the patch, builds the new file beside the old one,
  // verifies it and renames it into place. Refuses with "the Oru: Morrow
  // content needs updating; close Orunreach first" while the game is busy.
  // Progress goes to the content record; a failure sets it to "error".
  core::Error EnsureContent(const core::Context& ctx, const updates::Manifest& m);

  // The game session's prepare hook: Refresh, EnsureContent whatever busy
  // says (the session itself claimed the game), then the release offer.
  core::Error Prepare(const core::Context& ctx);

  // Deletes the content file and its build file and forgets the state
  // record; the stock file and the patch cache stay. errBusy while the game
  // is busy; waits at most 5 s for another companion's content lock.
  core::Error RemoveContent();

  // Helpers shared with the page server and tests -------------------------

  void setContent(Progress p);
  std::optional<updates::Manifest> currentManifest() const;
  // The release version for this platform, or empty text.
  std::string latestCompanion(const updates::Manifest& m) const;
  // Site (trailing "/" removed) + "/downloads/manifest.json".
  std::string manifestURL() const;
  // The cached manifest, when both files read and verify.
  std::optional<updates::Manifest> cachedManifest();

  // The updates folder.
  const std::string& dir() const { return dir_; }
  // Calls fn (outside any lock) after every change of the content record;
  // for tests that follow the progress.
  void watchContent(std::function<void(const Progress&)> fn);

 private:
  friend core::Result<std::unique_ptr<Updater>> newUpdater(std::shared_ptr<Config>, core::Logger&,
                                                           UpdaterOptions);
  Updater(std::shared_ptr<Config> cfg, core::Logger& log, std::string key, UpdaterOptions options);

  struct Fetched {
    updates::Manifest manifest;
    std::string document;
    std::string signature;
  };
  // One bounded GET: 200 and at most `limit` bytes, else
  // "%s answered HTTP %d" / "%s is larger than %d bytes".
  core::Result<std::string> get(const core::Context& ctx, const std::string& url,
                                int64_t limit) const;
  core::Result<Fetched> fetchManifest(const core::Context& ctx) const;
  bool busy() const;

  const std::shared_ptr<Config> cfg;
  core::Logger& log;
  const std::string dir_;
  const std::string key;
  const std::string version;
  const HttpClient client;
  const std::string goos;
  const UpdaterTiming timing;

  ContentInstaller installer_;  // holds contentMu
  std::mutex cacheMu;           // the cached pair and its adoption, so they match

  mutable std::mutex mu;  // guards the fields below
  std::function<bool()> busy_;
  std::optional<updates::Manifest> manifest;
  std::string offline;
  Progress content;
  Progress companion;
  std::function<void(const Progress&)> watch_;
};

}  // namespace morrow::companion
