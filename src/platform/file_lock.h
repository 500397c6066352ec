// The byte-range lock that companion processes share through a file: an
// exclusive lock on the file's first byte. It belongs to the open file, not
// to the process, so two opens in one process exclude each other just as two
// processes do; the system frees it when the holder ends, however it ends.
// The file's content is never read or written.
//
// ByteLock is the single system call under each step; the waiting and
// retrying is companion/content_lock's lockFile.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"

namespace morrow::platform {

class ByteLock {
 public:
  // Opens the lock file at `path` for locking, creating it (0600) when
  // missing; its folder must exist. Errors read "open <path>: <reason>".
  static core::Result<ByteLock> Open(const std::string& path);

  ByteLock();
  ~ByteLock();
  ByteLock(ByteLock&& o) noexcept;
  ByteLock& operator=(ByteLock&& o) noexcept;
  ByteLock(const ByteLock&) = delete;
  ByteLock& operator=(const ByteLock&) = delete;

  // Tries to lock the first byte without waiting (tryLockFile): true when
  // this open now holds it, false when another open holds it, otherwise
  // "lock: <reason>" (on a closed ByteLock "lock: bad file descriptor").
  core::Result<bool> TryLock();
  // Releases the byte (unlockFile); nothing when it is not held here.
  void Unlock();
  // Closes the file, which also frees a held lock. Later calls do nothing.
  void Close();

 private:
  struct Impl;
  explicit ByteLock(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace morrow::platform
