// Files as patch streams: one open file that reads sequentially, reads at
// offsets (without moving its position) and writes, so that the same object
// serves as a patch input, a base or an output.
//
//   auto base = File::Open(basePath);          // the base: ReadAt, Size
//   auto out = File::Create(tmpPath, 0644);    // the output
//   BufferedWriter buffered(*out, 1 << 20);
//   auto [header, err] = ApplyChecked(*base, patch, buffered);
//   if (!err) err = buffered.Flush();
//   if (!err) err = out->Sync();
//   if (auto cerr = out->Close(); !err) err = cerr;
//
// Errors read like "read /path: input/output error".
#pragma once

#include <sys/types.h>

#include <string>

#include "dbcpatch/io.h"

namespace morrow::dbcpatch {

class File : public Reader, public ReaderAt, public Writer {
 public:
  // Opens an existing file for reading.
  static Result<File> Open(const std::string& path);
  // Creates a file for reading and writing, truncating an existing one;
  // `mode` applies to a new file (before the process's umask).
  static Result<File> Create(const std::string& path, mode_t mode = 0644);

  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // Closes the file if it is still open (ignoring the result; call Close to
  // see it).
  ~File() override;

  // Reads from the current position and advances it.
  Result<size_t> Read(std::span<char> buf) override;
  // Reads at an offset; the current position does not move.
  Result<size_t> ReadAt(std::span<char> buf, int64_t off) override;
  // The length from a status query; nullopt when the query fails.
  std::optional<int64_t> Size() override;
  // Writes all of data at the current position. (Nothing here starts
  // write-back early: handing the disk the whole file at Sync lets the file
  // system lay it out in one piece, which measured faster than write-behind
  // in steps of 8 or 64 MiB.)
  Error Write(std::string_view data) override;

  // Moves the current position to `off` bytes from the start.
  Error Seek(int64_t off);
  // Forces the written data to disk.
  Error Sync();
  // Closes the file; later calls do nothing.
  Error Close();

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

}  // namespace morrow::dbcpatch
