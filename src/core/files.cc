/*
 * POSIX file helpers: atomic replacement through a ".tmp" sibling, whole-file reads, recursive
 * directory creation, and slash-based path joining and parent lookup. Each system failure becomes
 * an Error from FromErrno, so a missing file reports ErrNotExist.
 */
#include "core/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morrow::core {

namespace {

Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    // Short writes loop on the rest; EINTR retries the same write.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "write", path);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

}  // namespace

Error writeFileAtomic(const std::string& path, std::string_view data) {
  // The temporary sits beside path, so the rename stays within one directory.
  std::string tmp = path + ".tmp";
  // O_TRUNC drops leftovers of an earlier failed write; 0600 applies only when the file is
  // created.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error::FromErrno(errno, "open", tmp);
  Error err = writeAll(fd, data, tmp);
  // Flushed before the rename, so a crash never leaves an empty or partial
  // file under the real name.
  if (!err && ::fsync(fd) != 0) err = Error::FromErrno(errno, "sync", tmp);
  // A close failure is reported only when nothing failed before it.
  if (::close(fd) != 0 && !err) err = Error::FromErrno(errno, "close", tmp);
  if (err) return err;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Reads like "rename /a.tmp /a: reason".
    return Error::FromErrno(errno, "rename " + tmp, path);
  }
  return Error();
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", path));
  std::string out;
  struct stat st;
  // The size is only a reservation hint; a file reporting 0 is still read to end of file.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is captured before close, which may change it.
      Error err = Error::FromErrno(errno, "read", path);
      ::close(fd);
      return Fail(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Error makeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return Error();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error::FromErrno(ENOTDIR, "mkdir", path);
  }
  std::string parent = dirName(path);
  // Recursion stops at ".", "/" or a path that is its own parent: "a/b/c" makes "a", then "a/b",
  // then "a/b/c".
  if (parent != path && parent != "." && parent != "/") {
    if (auto err = makeDirs(parent, mode)) return err;
  }
  // EEXIST is accepted, as another process may make the directory between stat and mkdir.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return Error::FromErrno(errno, "mkdir", path);
  }
  return Error();
}

std::string joinPath(std::string_view a, std::string_view b) {
  // An empty side returns the other unchanged.
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != '/') out.push_back('/');
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out.append(b);
  return out;
}

std::string dirName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  // "file" gives ".", "/x" gives "/", and "a//b/" gives "a".
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  return std::string(dir);
}

}  // namespace morrow::core
