// The single-instance object: flock on a lock file. The kernel frees it when
// the holding process ends, however it ends.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>

#include "core/path.h"
#include "platform/file.h"
#include "platform/linux/eintr.h"
#include "platform/linux/unique_fd.h"
#include "platform/platform.h"

namespace morrow::platform {

struct InstanceMutex::Impl {
  UniqueFd fd;  // the locked file while the object is held
};

InstanceMutex::InstanceMutex() = default;
InstanceMutex::~InstanceMutex() = default;
InstanceMutex::InstanceMutex(InstanceMutex&& o) noexcept = default;
InstanceMutex& InstanceMutex::operator=(InstanceMutex&& o) noexcept = default;

bool InstanceMutex::Held() const { return impl_ && impl_->fd; }

void InstanceMutex::Close() { impl_.reset(); }

namespace {

std::string instanceLockPath(std::string_view name, std::string_view fallbackDir) {
  // Windows names carry a namespace ("Local\"); a per-session runtime folder
  // already is one, so only the last part names the file.
  if (auto slash = name.find_last_of('\\'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  std::string file;
  for (char c : name) file += (c == '/' || c == '\0') ? '_' : c;
  if (file.empty() || file == "." || file == "..") file = "_" + file;
  file += ".lock";
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  std::string dir = runtime && *runtime ? std::string(runtime) : std::string(fallbackDir);
  return core::joinPath(dir, file);
}

}  // namespace

Result<InstanceMutex> createInstanceMutex(std::string_view name, std::string_view fallbackDir) {
  std::string path = instanceLockPath(name, fallbackDir);
  if (auto err = makeDirs(core::dirName(path))) return core::Fail(err);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return core::Fail(Error::FromErrno(errno, "open", path));
  InstanceMutex m;
  if (retryOnEintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) < 0) {
    if (errno == EWOULDBLOCK) return m;  // another process holds it
    return core::Fail(Error::FromErrno(errno, "lock", path));
  }
  m.impl_ = std::make_unique<InstanceMutex::Impl>(InstanceMutex::Impl{std::move(fd)});
  return m;
}

}  // namespace morrow::platform
