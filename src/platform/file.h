// Files and folders: everything the program reads, writes, lists, renames or
// removes on disk goes through here.
//
// Errors put the operation and the path in front of the system's reason, in
// lowercase: "open /x/config.json: no such file or directory". A missing
// file's error wraps core::ErrNotExist, so callers ask
// err.Is(core::ErrNotExist) rather than compare texts.
//
//   auto f = File::Create(tmp, 0644);
//   if (!f) return f.error();
//   if (auto err = f->Write(data)) return err;
//   if (auto err = f->Sync()) return err;
//   if (auto err = f->Close()) return err;
//   return renameFile(tmp, path);
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace morrow::platform {

using core::Error;
using core::Result;

// Which file an entry leads to: two status queries with equal ids saw the
// same file (Linux: device and inode; Windows: volume serial and file index),
// even when it has been renamed meanwhile.
struct FileID {
  uint64_t volume = 0;
  uint64_t number = 0;
  bool operator==(const FileID&) const = default;
};

// What a status query tells of a file.
struct FileInfo {
  int64_t size = 0;        // bytes
  int64_t modTime = 0;     // last modification, nanoseconds since 1970-01-01 UTC
  bool isDir = false;      // a folder
  bool isRegular = false;  // an ordinary file (not a folder, device, pipe or socket)
  FileID id;
};

// The status of the file at `path` (symbolic links followed). Errors read
// "stat <path>: <reason>".
Result<FileInfo> fileInfo(const std::string& path);

// One open file. Move-only; the destructor closes a file still open (and
// drops close's result: call Close to see it). A default-made, moved-from or
// closed File fails every operation with "bad file descriptor".
class File {
 public:
  // How a file opened for reading will be read, so that the system can read
  // ahead to suit.
  enum class Access { Normal, Sequential };

  // Opens an existing regular file for reading. Anything else fails at once
  // without waiting: a folder with "open <path>: is a directory", a FIFO, a
  // device or a socket with "open <path>: not a regular file" (a FIFO would
  // otherwise hold the open until some process writes to it).
  static Result<File> Open(const std::string& path, Access access = Access::Normal);
  // Creates a file for reading and writing, truncating an existing one;
  // `mode` applies to a new file (before the process's umask).
  static Result<File> Create(const std::string& path, unsigned mode = 0644);
  // Creates a new file for reading and writing; fails when anything stands
  // at `path` already (a file, a folder, a link, even a dangling one), so it
  // never writes through a link planted there. `mode` as for Create.
  static Result<File> CreateNew(const std::string& path, unsigned mode = 0644);
  // Opens a file for appending, creating it with `mode` when missing. Every
  // Write lands at the end, whole, even when other opens append as well.
  static Result<File> OpenAppend(const std::string& path, unsigned mode = 0600);

  File();
  ~File();
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Reads at most buf.size() bytes from the current position and advances
  // it; 0 at the end of the file.
  Result<size_t> Read(std::span<char> buf);
  // Reads buf.size() bytes at offset `off` without moving the current
  // position; fewer only when the file ends first (0 at or past its end).
  Result<size_t> ReadAt(std::span<char> buf, int64_t off);
  // Writes all of data at the current position (at the end for OpenAppend).
  // After a failure it is unknown how much of data was written.
  Error Write(std::string_view data);
  // Moves the current position to `off` bytes from the start.
  Error Seek(int64_t off);
  // Forces the written data to disk.
  Error Sync();
  // The open file's status ("stat <path>: <reason>" on failure).
  Result<FileInfo> Info() const;
  // Closes the file; later calls do nothing.
  Error Close();

  // The path it was opened with ("" for a File that was never opened).
  const std::string& path() const;

 private:
  struct Impl;
  explicit File(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Reads a whole regular file ("open <path>: ..." as for File::Open, or
// "read <path>: ...").
Result<std::string> readFile(const std::string& path);

// The same for a file read from outside input, at most `limit` bytes: a
// larger one fails with "read <path>: larger than <limit> bytes" (also when
// it grows past the limit while it is read).
Result<std::string> readFile(const std::string& path, size_t limit);

// Replaces the file at path whole: writes data to a new file of its own in
// the same folder (path + ".tmp-" + 16 random hex digits, created
// exclusively, never through a link, mode 0600 whatever the umask), flushes
// it to disk, renames it over path and flushes the folder. Saves running at
// once, in threads or in processes, each leave either their whole file or
// none; the previous file stays whole when any step fails, and the temporary
// file is removed on every failure. The first error is returned (a folder
// that cannot be flushed after the rename is none: the file is in place).
Error writeFileAtomic(const std::string& path, std::string_view data);

// Creates a folder and its parents with `mode` (default owner-only). An
// existing folder is no error; a file where a folder should be is
// "mkdir <that file>: not a directory".
Error makeDirs(const std::string& path, unsigned mode = 0700);

// The names in a folder, "." and ".." left out, in ascending byte order.
// Errors read "open <dir>: ..." or "read <dir>: ...".
Result<std::vector<std::string>> listDir(const std::string& dir);

// Flushes a folder's entries to disk, so that a rename or a new file in it
// survives a power cut ("open <dir>: ..." or "sync <dir>: ...").
Error syncDir(const std::string& dir);

// Renames `from` to `to` in one step, replacing a file at `to`. Errors read
// "rename <from> <to>: <reason>".
Error renameFile(const std::string& from, const std::string& to);

// True when two path texts name one file by the file system's rules of
// letter case: Windows compares names without regard to case, Linux
// exactly. Nothing is looked up on disk.
bool samePath(std::string_view a, std::string_view b);

// True when the file at `path` may be run as a program by this user: Linux
// asks for its execute permission, Windows for a program's extension (.exe,
// .com, .bat, .cmd); a folder does not count. Nothing is
// read from the file.
bool isExecutable(const std::string& path);

// Removes a file (not a folder). Errors read "remove <path>: <reason>"; a
// missing file's wraps core::ErrNotExist.
Error remove(const std::string& path);

}  // namespace morrow::platform
