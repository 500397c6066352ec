// Open-file-description locks (F_OFD_SETLK): owned by the open file rather
// than the process, so two opens in one process exclude each other just as
// two processes do, and the kernel frees the lock when the holder ends.
#include "platform/file_lock.h"

#include <errno.h>
#include <fcntl.h>

#include "platform/linux/eintr.h"
#include "platform/linux/unique_fd.h"

namespace morrow::platform {

using core::Error;
using core::Result;

struct ByteLock::Impl {
  UniqueFd fd;
};

namespace {

int setLock(int fd, short type) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return retryOnEintr([&] { return ::fcntl(fd, F_OFD_SETLK, &fl); });
}

}  // namespace

ByteLock::ByteLock() = default;
ByteLock::ByteLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ByteLock::~ByteLock() = default;
ByteLock::ByteLock(ByteLock&& o) noexcept = default;
ByteLock& ByteLock::operator=(ByteLock&& o) noexcept = default;

Result<ByteLock> ByteLock::Open(const std::string& path) {
  UniqueFd fd(retryOnEintr([&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); }));
  if (!fd) return core::Fail(Error::FromErrno(errno, "open", path));
  return ByteLock(std::make_unique<Impl>(Impl{std::move(fd)}));
}

Result<bool> ByteLock::TryLock() {
  if (setLock(impl_ ? impl_->fd.get() : -1, F_WRLCK) == 0) return true;
  if (errno == EAGAIN || errno == EACCES) return false;
  return core::Fail(Error::FromErrno(errno, "lock"));
}

void ByteLock::Unlock() {
  if (impl_ && impl_->fd) setLock(impl_->fd.get(), F_UNLCK);
}

void ByteLock::Close() { impl_.reset(); }

}  // namespace morrow::platform
