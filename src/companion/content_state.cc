#include "companion/content_state.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "companion/download.h"
#include "core/files.h"
#include "core/json_record.h"
#include "core/text.h"
#include "updates/hash.h"

namespace morrow::companion {

using core::Error;
using core::Result;

namespace {

int64_t modTimeNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

std::string statePath(const std::string& updatesDir) {
  return core::joinPath(updatesDir, "content-state.json");
}

contentState loadState(const std::string& updatesDir) {
  contentState st;
  auto text = core::readFile(statePath(updatesDir));
  if (!text) return st;
  auto doc = core::ParseJson(*text);
  if (!doc) return st;
  // A record that does not read is as good as none: the file is hashed
  // again and the record rewritten.
  contentState read;
  core::JsonReader r(*doc);
  if (r.Read("path", read.Path) || r.Read("size", read.Size) || r.Read("modTime", read.ModTime) ||
      r.Read("sha256", read.SHA256)) {
    return st;
  }
  return read;
}

namespace {

// The record for a file whose status was `st` when it was hashed.
void writeState(const std::string& updatesDir, const std::string& path, const struct stat& st,
                const std::string& digest) {
  core::OrderedJson rec;
  rec["path"] = path;
  rec["size"] = static_cast<int64_t>(st.st_size);
  rec["modTime"] = modTimeNanos(st);
  rec["sha256"] = digest;
  if (core::makeDirs(updatesDir, 0700)) return;
  (void)core::writeFileAtomic(statePath(updatesDir), rec.dump());
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         modTimeNanos(a) == modTimeNanos(b);
}

}  // namespace

void saveState(const std::string& updatesDir, const std::string& path, const std::string& digest) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return;
  writeState(updatesDir, path, st, digest);
}

Result<std::string> fileSHA(const std::string& updatesDir, const std::string& path,
                            const HashProgress& progress) {
  struct stat before;
  if (::stat(path.c_str(), &before) != 0) {
    if (errno == ENOENT) return std::string();
    return core::Fail(Error::FromErrno(errno, "stat", path));
  }
  const int64_t size = before.st_size;
  const contentState rec = loadState(updatesDir);
  if (core::EqualFold(rec.Path, path) && rec.Size == size && rec.ModTime == modTimeNanos(before) &&
      !rec.SHA256.empty()) {
    return rec.SHA256;
  }

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail(Error::FromErrno(errno, "open", path));
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  struct stat opened;
  bool steady = ::fstat(fd, &opened) == 0 && sameFile(opened, before);
  progressWriter counter(nullptr,
                         progress ? progressWriter::Report([&](int64_t n) { progress(n, size); })
                                  : progressWriter::Report());
  auto hash = updates::HashReader([&](char* buf, size_t len) -> Result<size_t> {
    for (;;) {
      ssize_t n = ::read(fd, buf, len);
      if (n < 0) {
        if (errno == EINTR) continue;
        return core::Fail(Error::FromErrno(errno, "read", path));
      }
      (void)counter.Write(std::string_view(buf, static_cast<size_t>(n)));
      return static_cast<size_t>(n);
    }
  });
  struct stat afterRead, afterPath;
  steady = steady && ::fstat(fd, &afterRead) == 0 && sameFile(afterRead, before) &&
           ::stat(path.c_str(), &afterPath) == 0 && sameFile(afterPath, before);
  ::close(fd);
  if (hash.err) return core::Fail(hash.err);
  // The record vouches for the file under its name: written only when the
  // bytes hashed are the file that still stands there, unchanged (not one
  // written to meanwhile, nor one renamed over it).
  if (steady) writeState(updatesDir, path, before, hash.sha256);
  return hash.sha256;
}

}  // namespace morrow::companion
