// Byte-range locks (LockFileEx): owned by the open handle, so two opens in
// one process exclude each other just as two processes do, and the system
// frees the lock when the holder ends.
#include "platform/file_lock.h"

#include "platform/windows/win.h"

namespace morrow::platform {

using core::Error;
using core::Result;

struct ByteLock::Impl {
  UniqueHandle file;
  bool held = false;
};

ByteLock::ByteLock() = default;
ByteLock::ByteLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ByteLock::~ByteLock() = default;
ByteLock::ByteLock(ByteLock&& o) noexcept = default;
ByteLock& ByteLock::operator=(ByteLock&& o) noexcept = default;

Result<ByteLock> ByteLock::Open(const std::string& path) {
  // Shared for reading, writing and deleting: the lock, not the open, is
  // what excludes the others.
  UniqueHandle file(::CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return core::Fail(winError(::GetLastError(), "open", path));
  return ByteLock(std::make_unique<Impl>(Impl{std::move(file)}));
}

Result<bool> ByteLock::TryLock() {
  if (!impl_ || !impl_->file) return core::Fail(winError(ERROR_INVALID_HANDLE, "lock"));
  OVERLAPPED at{};  // offset 0
  if (::LockFileEx(impl_->file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                   &at)) {
    impl_->held = true;
    return true;
  }
  const DWORD code = ::GetLastError();
  if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return false;
  return core::Fail(winError(code, "lock"));
}

void ByteLock::Unlock() {
  if (!impl_ || !impl_->held) return;
  OVERLAPPED at{};
  ::UnlockFileEx(impl_->file.get(), 0, 1, 0, &at);
  impl_->held = false;
}

void ByteLock::Close() { impl_.reset(); }

}  // namespace morrow::platform
