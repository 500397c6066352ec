// Files on Linux: descriptors opened close-on-exec (a child process gets
// none of them), calls retried when a signal interrupts them.
#include "platform/file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/path.h"
#include "core/text.h"
#include "platform/linux/eintr.h"
#include "platform/linux/unique_fd.h"

namespace morrow::platform {

struct File::Impl {
  UniqueFd fd;
  std::string path;

  // -1 when there is no open file, so that the system itself answers "bad
  // file descriptor".
  static int fdOf(const std::unique_ptr<Impl>& impl) { return impl ? impl->fd.get() : -1; }
};

namespace {

FileInfo infoOf(const struct stat& st) {
  FileInfo info;
  info.size = static_cast<int64_t>(st.st_size);
  info.modTime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  info.isDir = S_ISDIR(st.st_mode);
  info.isRegular = S_ISREG(st.st_mode);
  info.id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return info;
}

Result<UniqueFd> openFd(const std::string& path, int flags, unsigned mode = 0) {
  int fd = retryOnEintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) return core::Fail(Error::FromErrno(errno, "open", path));
  return UniqueFd(fd);
}

// Writes all of data to fd; errors name `path`.
Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "write", path);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

const std::string& noPath() {
  static const std::string empty;
  return empty;
}

}  // namespace

bool isExecutable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

Result<FileInfo> fileInfo(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return core::Fail(Error::FromErrno(errno, "stat", path));
  return infoOf(st);
}

// ---- File ----

File::File() = default;
File::File(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
File::~File() = default;
File::File(File&& o) noexcept = default;
File& File::operator=(File&& o) noexcept = default;

Result<File> File::Open(const std::string& path, Access access) {
  // Not waiting in open: a FIFO planted at a game file's path would
  // otherwise hold its caller (and the content lock it holds) until some
  // process writes to it.
  auto fd = openFd(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return core::Fail(fd.error());
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return core::Fail(Error::FromErrno(errno, "stat", path));
  if (S_ISDIR(st.st_mode)) return core::Fail(Error::FromErrno(EISDIR, "open", path));
  if (!S_ISREG(st.st_mode)) return core::Fail(Error::New("open " + path + ": not a regular file"));
  // Reads wait as usual (they never do for a regular file on Linux; this
  // keeps it so wherever they might).
  int flags = ::fcntl(fd->get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return core::Fail(Error::FromErrno(errno, "open", path));
  // Read once, in order: the kernel may read ahead generously.
  if (access == Access::Sequential) ::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return File(std::make_unique<Impl>(Impl{std::move(*fd), path}));
}

Result<File> File::Create(const std::string& path, unsigned mode) {
  auto fd = openFd(path, O_RDWR | O_CREAT | O_TRUNC, mode);
  if (!fd) return core::Fail(fd.error());
  return File(std::make_unique<Impl>(Impl{std::move(*fd), path}));
}

Result<File> File::CreateNew(const std::string& path, unsigned mode) {
  auto fd = openFd(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (!fd) return core::Fail(fd.error());
  return File(std::make_unique<Impl>(Impl{std::move(*fd), path}));
}

Result<File> File::OpenAppend(const std::string& path, unsigned mode) {
  auto fd = openFd(path, O_WRONLY | O_APPEND | O_CREAT, mode);
  if (!fd) return core::Fail(fd.error());
  return File(std::make_unique<Impl>(Impl{std::move(*fd), path}));
}

const std::string& File::path() const { return impl_ ? impl_->path : noPath(); }

Result<size_t> File::Read(std::span<char> buf) {
  ssize_t n = retryOnEintr([&] { return ::read(Impl::fdOf(impl_), buf.data(), buf.size()); });
  if (n < 0) return core::Fail(Error::FromErrno(errno, "read", path()));
  return static_cast<size_t>(n);
}

Result<size_t> File::ReadAt(std::span<char> buf, int64_t off) {
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(Impl::fdOf(impl_), buf.data() + got, buf.size() - got,
                        off + static_cast<int64_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(Error::FromErrno(errno, "read", path()));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

Error File::Write(std::string_view data) { return writeAll(Impl::fdOf(impl_), data, path()); }

Error File::Seek(int64_t off) {
  if (::lseek(Impl::fdOf(impl_), off, SEEK_SET) < 0) return Error::FromErrno(errno, "seek", path());
  return {};
}

Error File::Sync() {
  if (::fsync(Impl::fdOf(impl_)) != 0) return Error::FromErrno(errno, "sync", path());
  return {};
}

Result<FileInfo> File::Info() const {
  struct stat st;
  if (::fstat(Impl::fdOf(impl_), &st) != 0) return core::Fail(Error::FromErrno(errno, "stat", path()));
  return infoOf(st);
}

Error File::Close() {
  if (!impl_) return {};
  if (int e = impl_->fd.Close()) return Error::FromErrno(e, "close", impl_->path);
  return {};
}

// ---- whole files and folders ----

Error writeFileAtomic(const std::string& path, std::string_view data) {
  // A name of its own for every save: two saves at once (two threads, two
  // companions) never write into one file, and whichever rename comes last
  // leaves its file whole.
  std::string tmp;
  Result<UniqueFd> fd = core::Fail(Error());
  for (int attempt = 0; attempt < 4; ++attempt) {
    tmp = path + ".tmp-" + core::Hex(core::RandomBytes(8));
    fd = openFd(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd || !fd.error().Is(core::ErrExist)) break;
  }
  if (!fd) return fd.error();
  // Owner-only whatever the umask: the file takes the place of one that
  // may hold a sealed token.
  Error err;
  if (::fchmod(fd->get(), 0600) != 0) err = Error::FromErrno(errno, "chmod", tmp);
  if (!err) err = writeAll(fd->get(), data, tmp);
  // Flushed before the rename, so a crash never leaves an empty or partial
  // file under the real name.
  if (!err && ::fsync(fd->get()) != 0) err = Error::FromErrno(errno, "sync", tmp);
  if (int e = fd->Close(); e && !err) err = Error::FromErrno(e, "close", tmp);
  if (!err) err = renameFile(tmp, path);
  if (err) {
    ::unlink(tmp.c_str());  // nothing of a failed save stays behind
    return err;
  }
  // The rename reaches the disk with the folder's entries. The new file is
  // in place whether or not this works (some file systems cannot flush a
  // folder), so its failure is not the save's.
  (void)syncDir(core::dirName(path));
  return {};
}

Error makeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return {};
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::FromErrno(ENOTDIR, "mkdir", path);
  }
  std::string parent = core::dirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto err = makeDirs(parent, mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return Error::FromErrno(errno, "mkdir", path);
  }
  return {};
}

Result<std::vector<std::string>> listDir(const std::string& dir) {
  auto fd = openFd(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return core::Fail(fd.error());
  DIR* d = ::fdopendir(fd->get());
  if (!d) return core::Fail(Error::FromErrno(errno, "open", dir));
  fd->Release();  // the stream owns it now; closedir closes it
  std::vector<std::string> names;
  Error err;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) err = Error::FromErrno(errno, "read", dir);
      break;
    }
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  if (err) return core::Fail(err);
  std::sort(names.begin(), names.end());
  return names;
}

Error syncDir(const std::string& dir) {
  auto fd = openFd(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return fd.error();
  if (::fsync(fd->get()) != 0) return Error::FromErrno(errno, "sync", dir);
  return {};
}

Error renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Error::FromErrno(errno, "rename " + from, to);
  return {};
}

bool samePath(std::string_view a, std::string_view b) { return a == b; }

Error remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Error::FromErrno(errno, "remove", path);
  return {};
}

}  // namespace morrow::platform
