// The pieces of the content installation that stand on their own: the
// files it keeps in the updates folder, the digest of a possibly huge
// content file that is read only when it changed, and building the new
// content file from the stock file and the patch. The Updater strings them
// together (EnsureContent, content.cc).
//
// Files in the updates folder:
//   content-state.json   the last file hashed: path, size, mtime, digest
//   content.lock         the lock companions share while changing content
//   cache/content-<first 16 hex digits of the patch's digest>.patch
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/error.h"
#include "updates/manifest.h"

namespace morrow::companion {

// The game is starting or running: content work waits until it ends.
inline const core::Error errBusy = core::Error::Sentinel("close Orunreach first");

// The content paths for a manifest (Updater::contentPaths).
struct ContentPaths {
  std::string dir;     // content folder: client root + the manifest's Dir
  std::string target;  // the content file
  std::string base;    // the stock game file the patch applies to
};

// The record of the last hashed file, so that a check of an unchanged
// multi-gigabyte content file costs one status query and one small read.
struct contentState {
  std::string Path;     // "path": full path of the file hashed
  int64_t Size = 0;     // "size": its size then
  int64_t ModTime = 0;  // "modTime": its modification time then, ns since 1970
  std::string SHA256;   // "sha256": its digest, 64 lowercase hex digits

  bool operator==(const contentState&) const = default;
};

std::string statePath(const std::string& updatesDir);        // updatesDir/content-state.json
std::string contentLockPath(const std::string& updatesDir);  // updatesDir/content.lock
std::string patchCacheDir(const std::string& updatesDir);    // updatesDir/cache
// updatesDir/cache/content-<first 16 hex digits of patchSHA>.patch
std::string cachedPatchPath(const std::string& updatesDir, const std::string& patchSHA);

// The state record; an empty one when the file is missing or does not
// read. Members not in the record are ignored.
contentState loadState(const std::string& updatesDir);
// Records the file at `path` (its size and modification time now) with its
// digest, compact JSON written whole. Every failure is ignored: a missing
// record only costs a hash next time.
void saveState(const std::string& updatesDir, const std::string& path, const std::string& digest);

// Called with the bytes hashed so far and the file's size, at most once per
// MiB.
using HashProgress = std::function<void(int64_t done, int64_t size)>;

// The SHA-256 of the file at `path`, or "" (and no error) when there is no
// such file. When the state record names this path (without regard to
// case) with the file's current size and modification time, its digest is
// returned without reading the file; otherwise the file is streamed once
// and the record rewritten. `progress` may be empty.
core::Result<std::string> fileSHA(const std::string& updatesDir, const std::string& path,
                                  const HashProgress& progress);

// Builds `tmp` from the stock file `base` and the patch at `patchPath`:
// the patch's header must name the manifest's base and target digests
// ("the content patch is not for this manifest", before `tmp` is made);
// then the checked apply writes `tmp` (0644) through a 1 MiB buffer and
// forces it to disk. Build failures read "the content could not be built:
// %w"; a failed create "the game folder could not be written: %w". Leaves
// `tmp` behind on failure (the caller removes it). `progress` gets the
// bytes written, at most once per MiB.
core::Error applyPatch(const std::string& base, const std::string& patchPath,
                       const std::string& tmp, const updates::Content& c,
                       const std::function<void(int64_t done)>& progress);

// Forces a folder's entries (a rename into it) to disk.
core::Error syncDir(const std::string& dir);

}  // namespace morrow::companion
