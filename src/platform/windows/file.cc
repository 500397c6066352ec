// Files on Windows: handles opened not inheritable (a child process gets
// none of them) and shared for reading, writing and deleting, so that a
// rename over a file another open holds works as it does on Linux.
#include "platform/file.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/path.h"
#include "core/text.h"
#include "platform/windows/win.h"

namespace morrow::platform {

// The state behind a File is the open handle plus the path used in error texts. A default or
// moved-from File has no Impl at all.
struct File::Impl {
  UniqueHandle h;
  std::string path;

  // A File without state yields INVALID_HANDLE_VALUE, so the system call made with it fails with
  // an error instead of a null pointer being read.
  static HANDLE handleOf(const std::unique_ptr<Impl>& impl) {
    return impl ? impl->h.get() : INVALID_HANDLE_VALUE;
  }
};

namespace {

// Each open shares read, write and delete access with other opens, which is what lets a rename
// replace a file that is held open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// 100-nanosecond ticks from 1601-01-01 to 1970-01-01.
constexpr int64_t kEpochDelta = 116444736000000000LL;

// The two 32-bit halves are joined into a count of 100 ns ticks, shifted to the Unix epoch and
// scaled; for example, kEpochDelta + 10 ticks gives 1000 ns.
int64_t unixNanos(FILETIME t) {
  const int64_t ticks = (static_cast<int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  return (ticks - kEpochDelta) * 100;
}

FileInfo infoOf(const BY_HANDLE_FILE_INFORMATION& fi, DWORD type) {
  FileInfo info;
  // The size arrives in two 32-bit halves; high 1 and low 0 give 4294967296 bytes.
  info.size = (static_cast<int64_t>(fi.nFileSizeHigh) << 32) | fi.nFileSizeLow;
  info.modTime = unixNanos(fi.ftLastWriteTime);
  info.isDir = (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.isRegular = !info.isDir && type == FILE_TYPE_DISK;
  // The volume serial plus the 64-bit file index tell one file from another, much as device and
  // inode do.
  info.id = {fi.dwVolumeSerialNumber,
             (static_cast<uint64_t>(fi.nFileIndexHigh) << 32) | fi.nFileIndexLow};
  return info;
}

Result<FileInfo> handleInfo(HANDLE h, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION fi{};
  const DWORD type = ::GetFileType(h);
  // GetFileType returns FILE_TYPE_UNKNOWN both for an unknown kind and on failure, and only a set
  // last error marks a failure. Any other non-disk handle gets an all-default FileInfo.
  if (type != FILE_TYPE_DISK) {
    // A pipe, console or device: neither folder nor regular file.
    if (type == FILE_TYPE_UNKNOWN && ::GetLastError() != NO_ERROR) {
      return core::Fail(winError(::GetLastError(), "stat", path));
    }
    return FileInfo{};
  }
  if (!::GetFileInformationByHandle(h, &fi)) return core::Fail(winError(::GetLastError(), "stat", path));
  return infoOf(fi, type);
}

// The open uses full sharing. A failed open becomes an error Result, with the Windows code kept
// unless the path turns out to be a folder.
Result<UniqueHandle> openHandle(const std::string& path, DWORD access, DWORD disposition,
                                DWORD flags = FILE_ATTRIBUTE_NORMAL) {
  UniqueHandle h(::CreateFileW(widen(path).c_str(), access, kShareAll, nullptr, disposition, flags,
                               nullptr));
  if (!h) {
    DWORD code = ::GetLastError();
    // Opening a folder as a file is refused as access denied; say what it is.
    if (code == ERROR_ACCESS_DENIED) {
      const DWORD attrs = ::GetFileAttributesW(widen(path).c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        return core::Fail(core::Error::FromErrno(EISDIR, "open", path));
      }
    }
    return core::Fail(winError(code, "open", path));
  }
  return h;
}

// WriteFile takes a 32-bit count, so data goes in chunks of at most 1 GiB, and a 3 GiB string
// takes three calls. A short write continues from the byte where it stopped.
Error writeAll(HANDLE h, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD n = 0;
    if (!::WriteFile(h, data.data(), chunk, &n, nullptr)) return winError(::GetLastError(), "write", path);
    data.remove_prefix(n);
  }
  return {};
}

// path() returns by reference, so a File with no state needs a lasting empty string to point to.
const std::string& noPath() {
  static const std::string empty;
  return empty;
}

}  // namespace

Result<FileInfo> fileInfo(const std::string& path) {
  // Backup semantics let a folder be opened for its status too.
  UniqueHandle h(::CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return core::Fail(winError(::GetLastError(), "stat", path));
  return handleInfo(h.get(), path);
}

// ---- File ----

File::File() = default;
File::File(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
File::~File() = default;
File::File(File&& o) noexcept = default;
File& File::operator=(File&& o) noexcept = default;

// The sequential flag hints read-ahead to the system. Anything that opens but is not a disk file,
// such as a pipe, is refused, and its handle goes with the discarded Result.
Result<File> File::Open(const std::string& path, Access access) {
  const DWORD flags = access == Access::Sequential ? FILE_FLAG_SEQUENTIAL_SCAN : FILE_ATTRIBUTE_NORMAL;
  auto h = openHandle(path, GENERIC_READ, OPEN_EXISTING, flags);
  if (!h) return core::Fail(h.error());
  if (::GetFileType(h->get()) != FILE_TYPE_DISK) {
    return core::Fail(Error::New("open " + path + ": not a regular file"));
  }
  return File(std::make_unique<Impl>(Impl{std::move(*h), path}));
}

Result<File> File::Create(const std::string& path, unsigned) {
  // CREATE_ALWAYS creates the file, or truncates an existing one to zero bytes.
  auto h = openHandle(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  if (!h) return core::Fail(h.error());
  return File(std::make_unique<Impl>(Impl{std::move(*h), path}));
}

Result<File> File::CreateNew(const std::string& path, unsigned) {
  // CREATE_NEW fails on anything at the path, a link included, and never
  // follows one.
  auto h = openHandle(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
  if (!h) return core::Fail(h.error());
  return File(std::make_unique<Impl>(Impl{std::move(*h), path}));
}

// OPEN_ALWAYS creates a missing file and keeps the contents of an existing one.
Result<File> File::OpenAppend(const std::string& path, unsigned) {
  // Append-only access: every write lands at the end, whole, as O_APPEND.
  auto h = openHandle(path, FILE_APPEND_DATA | SYNCHRONIZE | FILE_READ_ATTRIBUTES, OPEN_ALWAYS);
  if (!h) return core::Fail(h.error());
  return File(std::make_unique<Impl>(Impl{std::move(*h), path}));
}

const std::string& File::path() const { return impl_ ? impl_->path : noPath(); }

// Each call asks for at most 1 GiB, so a larger buffer is only partly filled. A result of zero
// bytes, or ERROR_HANDLE_EOF, means the end of the file.
Result<size_t> File::Read(std::span<char> buf) {
  const DWORD want = buf.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(buf.size());
  DWORD n = 0;
  if (!::ReadFile(Impl::handleOf(impl_), buf.data(), want, &n, nullptr)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return size_t{0};
    return core::Fail(winError(::GetLastError(), "read", path()));
  }
  return static_cast<size_t>(n);
}

Result<size_t> File::ReadAt(std::span<char> buf, int64_t off) {
  // A read at an offset moves a synchronous handle's position; it is put
  // back, as pread leaves it.
  HANDLE h = Impl::handleOf(impl_);
  // The current position is read first so that it can be restored after the reads at an offset.
  LARGE_INTEGER zero{}, pos{};
  if (!::SetFilePointerEx(h, zero, &pos, FILE_CURRENT)) {
    return core::Fail(winError(::GetLastError(), "read", path()));
  }
  size_t got = 0;
  Result<size_t> out = size_t{0};
  // The loop runs until the buffer is full, the end is reached or a read fails, and a short read
  // continues at the next offset. For example, with off 100 and 10 of 20 bytes read, the next read
  // starts at 110.
  while (got < buf.size()) {
    const uint64_t at = static_cast<uint64_t>(off) + got;
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(at);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    const size_t left = buf.size() - got;
    const DWORD want = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD n = 0;
    if (!::ReadFile(h, buf.data() + got, want, &n, &ov)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      out = core::Fail(winError(::GetLastError(), "read", path()));
      break;
    }
    if (n == 0) break;
    got += n;
  }
  ::SetFilePointerEx(h, pos, nullptr, FILE_BEGIN);
  if (!out) return out;
  return got;
}

Error File::Write(std::string_view data) { return writeAll(Impl::handleOf(impl_), data, path()); }

// The offset is absolute, counted from the start of the file.
Error File::Seek(int64_t off) {
  LARGE_INTEGER to;
  to.QuadPart = off;
  if (!::SetFilePointerEx(Impl::handleOf(impl_), to, nullptr, FILE_BEGIN)) {
    return winError(::GetLastError(), "seek", path());
  }
  return {};
}

Error File::Sync() {
  if (!::FlushFileBuffers(Impl::handleOf(impl_))) return winError(::GetLastError(), "sync", path());
  return {};
}

Result<FileInfo> File::Info() const {
  HANDLE h = Impl::handleOf(impl_);
  // A File with no state reports ERROR_INVALID_HANDLE instead of calling the system.
  if (h == INVALID_HANDLE_VALUE) return core::Fail(winError(ERROR_INVALID_HANDLE, "stat", path()));
  return handleInfo(h, path());
}

// Closing a File with no state, or closing twice, returns no error. The handle is taken out of h
// before CloseHandle, so a second Close finds h empty.
Error File::Close() {
  if (!impl_ || !impl_->h) return {};
  HANDLE h = impl_->h.Release();
  if (!::CloseHandle(h)) return winError(::GetLastError(), "close", impl_->path);
  return {};
}

// ---- whole files and folders ----

Result<std::string> readFile(const std::string& path) {
  return readFile(path, std::numeric_limits<size_t>::max());
}

Result<std::string> readFile(const std::string& path, size_t limit) {
  const auto tooLarge = [&] { return core::Errorf("read {}: larger than {} bytes", path, limit); };
  auto f = File::Open(path);
  if (!f) return core::Fail(f.error());
  std::string out;
  // A known, nonzero size lets an oversized file fail before any read and reserves the string. A
  // size of 0 or a failed Info skips this step, and the loop still enforces the limit.
  if (auto info = f->Info(); info && info->size > 0) {
    if (static_cast<uint64_t>(info->size) > limit) return core::Fail(tooLarge());
    out.reserve(static_cast<size_t>(info->size));
  }
  char buf[65536];
  for (;;) {
    auto n = f->Read(buf);
    if (!n) return core::Fail(n.error());
    if (*n == 0) break;
    // A file that grows while read stops at the limit all the same.
    if (*n > limit - out.size()) return core::Fail(tooLarge());
    out.append(buf, *n);
  }
  return out;
}

Error writeFileAtomic(const std::string& path, std::string_view data) {
  // A name of its own for every save, as on Linux: two saves at once never
  // write into one file, and whichever rename comes last leaves its file
  // whole. The new file inherits the folder's access list (the
  // configuration folder's is the user's own).
  std::string tmp;
  // f starts as a failure so that it holds a value before the loop assigns it.
  Result<File> f = core::Fail(Error());
  // Only a name that is already taken is retried with new random bytes, for up to four names in
  // all; any other failure ends the loop at once.
  for (int attempt = 0; attempt < 4; ++attempt) {
    tmp = path + ".tmp-" + core::Hex(core::RandomBytes(8));
    f = File::CreateNew(tmp, 0600);
    if (f || !f.error().Is(core::ErrExist)) break;
  }
  if (!f) return f.error();
  Error err = f->Write(data);
  if (!err) err = f->Sync();
  // A close error is kept only when no earlier step failed, so the first error is the one
  // returned.
  if (auto e = f->Close(); e && !err) err = e;
  if (!err) err = renameFile(tmp, path);
  // Any failure deletes the temporary file, and the target is left as the last successful rename
  // made it.
  if (err) {
    ::DeleteFileW(widen(tmp).c_str());
    return err;
  }
  return {};
}

// The function walks up to the nearest existing folder and creates each missing one on the way
// back down. An existing folder counts as success, and an existing non-folder gives ENOTDIR.
Error makeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return {};
  const DWORD attrs = ::GetFileAttributesW(widen(path).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return Error::FromErrno(ENOTDIR, "mkdir", path);
  }
  std::string parent = core::dirName(path);
  // Stop at a root: "/", "C:", "C:/", "//server/share".
  const bool root = parent == path || parent == "." || parent == "/" ||
                    (parent.size() <= 3 && parent.size() >= 2 && parent[1] == ':');
  if (!root) {
    if (auto err = makeDirs(parent, mode)) return err;
  }
  // ERROR_ALREADY_EXISTS counts as success, since the folder can appear between the attribute
  // check and this call.
  if (!::CreateDirectoryW(widen(path).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return winError(::GetLastError(), "mkdir", path);
  }
  return {};
}

// Entries come back without "." and "..", sorted byte-wise by std::sort on the narrowed names.
Result<std::vector<std::string>> listDir(const std::string& dir) {
  WIN32_FIND_DATAW found{};
  HANDLE h = ::FindFirstFileExW(widen(core::joinPath(dir, "*")).c_str(), FindExInfoBasic, &found,
                                FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    // ERROR_DIRECTORY means dir is not a folder, so it is reported as ENOTDIR.
    if (code == ERROR_DIRECTORY) return core::Fail(Error::FromErrno(ENOTDIR, "open", dir));
    return core::Fail(winError(code, "open", dir));
  }
  std::vector<std::string> names;
  Error err;
  do {
    std::string name = narrow(found.cFileName);
    if (name != "." && name != "..") names.push_back(std::move(name));
  } while (::FindNextFileW(h, &found));
  // The last failure of FindNextFileW ends the loop, and only ERROR_NO_MORE_FILES means the
  // listing is complete. The find handle is closed either way.
  if (::GetLastError() != ERROR_NO_MORE_FILES) err = winError(::GetLastError(), "read", dir);
  ::FindClose(h);
  if (err) return core::Fail(err);
  std::sort(names.begin(), names.end());
  return names;
}

Error syncDir(const std::string& dir) {
  // A folder's entries reach the disk with the rename that wrote them
  // (MOVEFILE_WRITE_THROUGH); there is nothing to flush. It must still be
  // a folder.
  const DWORD attrs = ::GetFileAttributesW(widen(dir).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return winError(::GetLastError(), "open", dir);
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return Error::FromErrno(ENOTDIR, "open", dir);
  return {};
}

Error renameFile(const std::string& from, const std::string& to) {
  // MOVEFILE_REPLACE_EXISTING lets the rename overwrite to, and MOVEFILE_WRITE_THROUGH returns
  // only once the move is on disk, which is what syncDir's comment counts on.
  if (!::MoveFileExW(widen(from).c_str(), widen(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return winError(::GetLastError(), "rename " + from, to);
  }
  return {};
}

// The comparison is ordinal with case ignored (the TRUE argument), so "C:\A" and "c:\a" match.
// Nothing else is normalized, so "a/b" and "a\b" differ.
bool samePath(std::string_view a, std::string_view b) {
  const std::wstring wa = widen(a), wb = widen(b);
  return ::CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(),
                                static_cast<int>(wb.size()), TRUE) == CSTR_EQUAL;
}

Error remove(const std::string& path) {
  // DeleteFileW removes files only, so a folder at path gives an error.
  if (!::DeleteFileW(widen(path).c_str())) return winError(::GetLastError(), "remove", path);
  return {};
}

}  // namespace morrow::platform
