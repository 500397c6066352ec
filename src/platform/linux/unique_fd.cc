/*
 * Out-of-line closing for UniqueFd: Reset discards close's result, while Close returns its errno.
 */
#include "platform/linux/unique_fd.h"

#include <errno.h>
#include <unistd.h>

namespace morrow::platform {

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::Close() {
  if (fd_ < 0) return 0;
  int rc = ::close(Release());
  return rc == 0 ? 0 : errno;
}

}  // namespace morrow::platform
