// The single-instance object: flock on a lock file. The kernel frees it when
// the holding process ends, however it ends.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include "core/files.h"
#include "platform/platform.h"

namespace morrow::platform {

InstanceMutex& InstanceMutex::operator=(InstanceMutex&& o) noexcept {
  if (this != &o) {
    Close();
    handle_ = o.handle_;
    o.handle_ = -1;
  }
  return *this;
}

void InstanceMutex::Close() {
  if (handle_ >= 0) close(handle_);
  handle_ = -1;
}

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
  if (auto err = core::makeDirs(core::dirName(path))) return core::Fail(err);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return core::Fail(Error::FromErrno(errno, "open", path));
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc < 0 && errno == EINTR);
  InstanceMutex m;
  if (rc < 0) {
    int e = errno;
    close(fd);
    if (e == EWOULDBLOCK) return m;  // another process holds it
    return core::Fail(Error::FromErrno(e, "lock", path));
  }
  m.handle_ = fd;
  return m;
}

}  // namespace morrow::platform
