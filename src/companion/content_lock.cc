#include "companion/content_lock.h"

#include <chrono>

#include "core/path.h"
#include "platform/file.h"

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
    f = std::move(o.f);
  }
  return *this;
}

void fileLock::Unlock() {
  f.Unlock();
  f.Close();
}

core::Result<fileLock> lockFile(const core::Context& ctx, const std::string& path,
                                const std::function<void()>& waiting) {
  if (auto err = platform::makeDirs(core::dirName(path), 0700)) return core::Fail(err);
  auto file = platform::ByteLock::Open(path);
  if (!file) return core::Fail(file.error());
  // Owns the file from here: on every way out but success its destructor
  // closes it (unlocking a byte this open never locked changes nothing).
  fileLock lock(std::move(*file));
  bool told = false;
  for (;;) {
    auto locked = lock.f.TryLock();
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
