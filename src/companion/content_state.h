// The record of the last content file hashed ("content-state.json" in the
// updates folder), so that a check of an unchanged multi-gigabyte content
// file costs one status query and one small read, and the digest it spares.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/error.h"

namespace morrow::companion {

// The record of the last hashed file.
struct contentState {
  std::string Path;     // "path": full path of the file hashed
  int64_t Size = 0;     // "size": its size then
  int64_t ModTime = 0;  // "modTime": its modification time then, ns since 1970
  std::string SHA256;   // "sha256": its digest, 64 lowercase hex digits

  bool operator==(const contentState&) const = default;
};

// updatesDir/content-state.json
std::string statePath(const std::string& updatesDir);

// The state record; an empty one when the file is missing or does not
// read. Members not in the record are ignored.
contentState loadState(const std::string& updatesDir);
// Records the file at `path` (its size and modification time now) with its
// digest, compact JSON written whole. Every failure is ignored: a missing
// record only costs a hash next time. A path that is not valid UTF-8 is
// not recorded (the record could only name it with U+FFFD, another file).
void saveState(const std::string& updatesDir, const std::string& path, const std::string& digest);

// Called with the bytes hashed so far and the file's size, at most once per
// MiB.
using HashProgress = std::function<void(int64_t done, int64_t size)>;

// The SHA-256 of the file at `path`, or "" (and no error) when there is no
// such file. When the state record names this path (by the file system's
// rules of letter case, platform::samePath) with the file's current size
// and modification time, its digest is
// returned without reading the file; otherwise the file is streamed once
// and the record rewritten. `progress` may be empty.
core::Result<std::string> fileSHA(const std::string& updatesDir, const std::string& path,
                                  const HashProgress& progress);

}  // namespace morrow::companion
