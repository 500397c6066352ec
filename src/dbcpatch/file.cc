#include "dbcpatch/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace morrow::dbcpatch {

Result<File> File::Open(const std::string& path) {
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return core::Fail(Error::FromErrno(errno, "open", path));
  return File(fd, path);
}

Result<File> File::Create(const std::string& path, mode_t mode) {
  int fd;
  do fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return core::Fail(Error::FromErrno(errno, "open", path));
  return File(fd, path);
}

File::File(File&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

File::~File() { Close(); }

Result<size_t> File::Read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return core::Fail(Error::FromErrno(errno, "read", path_));
  }
}

Result<size_t> File::ReadAt(std::span<char> buf, int64_t off) {
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd_, buf.data() + got, buf.size() - got, off + static_cast<int64_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(Error::FromErrno(errno, "read", path_));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

std::optional<int64_t> File::Size() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

Error File::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "write", path_);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error File::Seek(int64_t off) {
  if (::lseek(fd_, off, SEEK_SET) < 0) return Error::FromErrno(errno, "seek", path_);
  return {};
}

Error File::Sync() {
  if (::fsync(fd_) != 0) return Error::FromErrno(errno, "sync", path_);
  return {};
}

Error File::Close() {
  if (fd_ < 0) return {};
  int fd = std::exchange(fd_, -1);
  // Linux closes the descriptor even when close fails (also on EINTR), so
  // it must not be retried.
  if (::close(fd) != 0) return Error::FromErrno(errno, "close", path_);
  return {};
}

}  // namespace morrow::dbcpatch
