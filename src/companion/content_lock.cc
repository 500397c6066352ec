#include "companion/content_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "core/files.h"
#include "platform/platform.h"

namespace morrow::companion {

namespace {
constexpr auto kRetry = std::chrono::milliseconds(250);
}

std::string contentLockPath(const std::string& updatesDir) {
  return core::joinPath(updatesDir, "content.lock");
}

fileLock& fileLock::operator=(fileLock&& o) noexcept {
  if (this != &o) {
    Unlock();
    f = o.f;
    o.f = -1;
  }
  return *this;
}

void fileLock::Unlock() {
  if (f < 0) return;
  platform::unlockFile(f);
  close(f);
  f = -1;
}

core::Result<fileLock> lockFile(const core::Context& ctx, const std::string& path,
                                const std::function<void()>& waiting) {
  if (auto err = core::makeDirs(core::dirName(path), 0700)) return core::Fail(err);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return core::Fail(core::Error::FromErrno(errno, "open", path));
  // Owns the file from here: on every way out but success its destructor
  // closes it (unlocking a byte this open never locked changes nothing).
  fileLock lock(fd);
  bool told = false;
  for (;;) {
    auto locked = platform::tryLockFile(fd);
    if (!locked) return core::Fail(locked.error());
    if (*locked) return lock;
    if (waiting && !told) {
      told = true;
      waiting();
    }
    if (!ctx.WaitFor(kRetry)) return core::Fail(ctx.Err());
  }
}

}  // namespace morrow::companion
