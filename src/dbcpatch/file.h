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

#include <string>

#include "dbcpatch/io.h"
#include "platform/file.h"

namespace morrow::dbcpatch {

class File : public Reader, public ReaderAt, public Writer {
 public:
  // Opens an existing file for reading.
  static Result<File> Open(const std::string& path);
  // Creates a file for reading and writing, truncating an existing one;
  // `mode` applies to a new file (before the process's umask).
  static Result<File> Create(const std::string& path, unsigned mode = 0644);
  // Creates a new file for reading and writing; fails when anything stands
  // at `path` already, so it never writes through a planted link.
  static Result<File> CreateNew(const std::string& path, unsigned mode = 0644);

  // Closes the file if it is still open (ignoring the result; call Close to
  // see it).
  ~File() override = default;
  File(File&&) noexcept = default;
  File& operator=(File&&) noexcept = default;

  // Reads from the current position and advances it.
  Result<size_t> Read(std::span<char> buf) override { return file_.Read(buf); }
  // Reads at an offset; the current position does not move.
  Result<size_t> ReadAt(std::span<char> buf, int64_t off) override {
    return file_.ReadAt(buf, off);
  }
  // The length from a status query; nullopt when the query fails.
  std::optional<int64_t> Size() override;
  // Writes all of data at the current position. (Nothing here starts
  // write-back early: handing the disk the whole file at Sync lets the file
  // system lay it out in one piece, which measured faster than write-behind
  // in steps of 8 or 64 MiB.)
  Error Write(std::string_view data) override { return file_.Write(data); }

  // Moves the current position to `off` bytes from the start.
  Error Seek(int64_t off) { return file_.Seek(off); }
  // Forces the written data to disk.
  Error Sync() { return file_.Sync(); }
  // Closes the file; later calls do nothing.
  Error Close() { return file_.Close(); }

  const std::string& path() const { return file_.path(); }

 private:
  explicit File(platform::File file) : file_(std::move(file)) {}

  platform::File file_;
};

}  // namespace morrow::dbcpatch
