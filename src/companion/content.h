// The content installation: brings the realm's content file in the game
// folder to what a verified manifest describes, and takes it out again when
// the player asks. The Updater owns one and forwards its EnsureContent,
// Prepare and RemoveContent to it.
//
// The content file is never downloaded whole: it is built beside the stock
// game file from that file and a published patch, verified, and only then
// renamed over the old one. The record of the last file hashed lives in
// content_state.h, the lock shared with other companions in content_lock.h,
// the removal in content_removal.h.
//
// Files in the updates folder:
//   content-state.json   the last file hashed: path, size, mtime, digest
//   content.lock         the lock companions share while changing content
//   cache/content-<first 16 hex digits of the patch's digest>.patch
//
// Locks, always taken in this order: contentMu (a whole installation or
// removal), then the content lock file, then the updater's mu (briefly,
// inside the callbacks of ContentSetup).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "companion/config.h"
#include "companion/http.h"
#include "companion/progress.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "updates/manifest.h"

namespace morrow::companion {

// The game is starting or running: content work waits until it ends.
inline const core::Error errBusy = core::Error::Sentinel("close Orunreach first");

// The content paths for a manifest (ContentInstaller::paths).
struct ContentPaths {
  std::string dir;     // content folder: client root + the manifest's Dir
  std::string target;  // the content file
  std::string base;    // the stock game file the patch applies to
};

// What content work needs from the updater that runs it. The callbacks take
// the updater's mu briefly; they are called with contentMu (and at times
// the content lock) held, never the other way round.
struct ContentSetup {
  std::shared_ptr<Config> cfg;  // its ClientPath: the game folder
  core::Logger& log;
  std::string updatesDir;
  const HttpClient& client;                      // fetches the patch
  std::chrono::milliseconds lockTimeout;         // content lock, installing
  std::chrono::milliseconds downloadTimeout;     // the patch
  std::chrono::milliseconds removalLockTimeout;  // content lock, removing
  std::function<bool()> busy;                    // the game is starting or running
  std::function<void(Progress)> report;          // replaces the content record
  std::function<std::optional<updates::Manifest>()> heldManifest;  // the one in use, if any
  std::function<std::string()> manifestURL;  // a relative patch address resolves against it
};

class ContentInstaller {
 public:
  explicit ContentInstaller(ContentSetup setup);
  ContentInstaller(const ContentInstaller&) = delete;
  ContentInstaller& operator=(const ContentInstaller&) = delete;

  // Brings the game folder to what `m` describes: checks the content file
  // and, when it is not the published one, checks the stock file, downloads
  // the patch, builds the new file beside the old one, verifies it and
  // renames it into place. Refuses with "the Oru: Morrow content needs
  // updating; close Orunreach first" while the game is busy, unless
  // `prepare` says the game session's own start asks (it has claimed the
  // game itself). Progress goes to the content record; a failure sets it to
  // "error".
  core::Error Ensure(const core::Context& ctx, const updates::Manifest& m, bool prepare);

  // Deletes the content file and its build file and forgets the state
  // record (removeContent), under contentMu.
  core::Error Remove();

  // The installation's paths for `m`; clientRoot's error unchanged.
  core::Result<ContentPaths> paths(const updates::Manifest& m) const;

 private:
  struct Job;  // one installation: the manifest's content, its paths and texts

  // The whole installation, in its steps; contentMu is held.
  core::Error install(const core::Context& ctx, const updates::Manifest& m, bool prepare);
  // Whether the content file is already the published one.
  core::Result<bool> check(const Job& job);
  // The same after the lock wait, when another companion may have done the
  // work; a read failure counts as not current.
  bool checkAfterWait(const Job& job);
  core::Error verifyStock(const Job& job);
  core::Error fetchPatch(const core::Context& ctx, const Job& job);
  // Builds the build file and verifies it; its digest. Removes the build
  // file on failure.
  core::Result<std::string> buildAndVerify(const Job& job);
  // Renames the build file over the content file and records its digest.
  core::Error putInPlace(const Job& job, const std::string& digest);
  // Removes cached patches other than the one just used.
  void pruneCache(const Job& job);

  const ContentSetup setup_;
  std::mutex contentMu;  // a whole installation or removal
};

// updatesDir/cache
std::string patchCacheDir(const std::string& updatesDir);
// updatesDir/cache/content-<first 16 hex digits of patchSHA>.patch
std::string cachedPatchPath(const std::string& updatesDir, const std::string& patchSHA);

// Builds `tmp` from the stock file `base` and the patch at `patchPath`:
// the patch's header must name the manifest's base and target digests
// ("the content patch is not for this manifest", before `tmp` is made);
// then a file left at `tmp` is removed and `tmp` is made anew (0644, never
// through a link) and the checked apply writes it through a 1 MiB buffer and
// forces it to disk. Build failures read "the content could not be built:
// %w"; a failed create "the game folder could not be written: %w". Leaves
// `tmp` behind on failure (the caller removes it). `progress` gets the
// bytes written, at most once per MiB.
core::Error applyPatch(const std::string& base, const std::string& patchPath,
                       const std::string& tmp, const updates::Content& c,
                       const std::function<void(int64_t done)>& progress);

}  // namespace morrow::companion
