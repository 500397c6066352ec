// Open-file-description locks: owned by the open file rather than the
// process, so two opens in one process exclude each other just as two
// processes do, and the kernel frees the lock when the holder ends.
#include <errno.h>
#include <fcntl.h>

#include "platform/platform.h"

namespace morrow::platform {
namespace {

int setLock(int fd, short type) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  int rc;
  do {
    rc = fcntl(fd, F_OFD_SETLK, &fl);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

}  // namespace

Result<bool> tryLockFile(int fd) {
  if (setLock(fd, F_WRLCK) == 0) return true;
  if (errno == EAGAIN || errno == EACCES) return false;
  return core::Fail(Error::FromErrno(errno, "lock"));
}

void unlockFile(int fd) { setLock(fd, F_UNLCK); }

}  // namespace morrow::platform
