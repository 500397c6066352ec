/*
 * Marks a socket descriptor close-on-exec with fcntl.
 */
#include "platform/inherit.h"

#include <fcntl.h>

#include <cerrno>

namespace morrow::platform {

core::Error keepFromChildren(int64_t nativeSocket) {
  const int fd = static_cast<int>(nativeSocket);
  // Flags are read first, so the OR keeps any others already set.
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
    return core::Error::FromErrno(errno, "fcntl");
  }
  return {};
}

}  // namespace morrow::platform
