// The content lock: a lock that companion processes share through a file
// ("content.lock" in the updates folder) while one of them changes the game's
// content. It is an exclusive lock on the file's first byte, seen by other
// processes and by other opens in this one, freed by the system when the
// holder ends. The file's content is never read or written, and the file is
// never deleted.
#pragma once

#include <functional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "platform/file_lock.h"

namespace morrow::companion {

// updatesDir/content.lock
std::string contentLockPath(const std::string& updatesDir);

// A held lock. Unlock (or the destructor) gives it up.
class fileLock {
 public:
  fileLock() = default;
  ~fileLock() { Unlock(); }
  fileLock(fileLock&& o) noexcept = default;
  fileLock& operator=(fileLock&& o) noexcept;
  fileLock(const fileLock&) = delete;
  fileLock& operator=(const fileLock&) = delete;

  // Releases the lock and closes the file. Does nothing when not held.
  void Unlock();

 private:
  friend core::Result<fileLock> lockFile(const core::Context&, const std::string&,
                                         const std::function<void()>&);
  explicit fileLock(platform::ByteLock file) : f(std::move(file)) {}
  platform::ByteLock f;  // the open lock file while the lock is held
};

// Blocks until the lock on `path` is held or ctx ends. Creates the file's
// folder (0700) and the file (0600) when missing. Tries every 250 ms;
// `waiting` (may be empty) is called once, the first time the lock is found
// busy. Returns the folder or open error, any lock error other than busy, or
// ctx's error (ErrCanceled, ErrDeadlineExceeded) when it ends first.
core::Result<fileLock> lockFile(const core::Context& ctx, const std::string& path,
                                const std::function<void()>& waiting);

}  // namespace morrow::companion
