// Byte streams for applying patches.
//
// Applying a patch needs three shapes of I/O: a sequential reader (the patch),
// a random-access reader (the base) and a sequential writer (the target). The
// interfaces below are those shapes and nothing more, so that a caller can
// put its own buffering, progress reports or hashing between the patch code
// and the files. In-memory and buffered forms live here; files are in
// dbcpatch/file.h.
//
// Bytes are chars, as everywhere else in the code base (std::string holds
// binary data).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace morrow::dbcpatch {

using core::Error;
using core::Result;

// A stream ended where more was needed: ErrEOF when nothing at all could be
// read, ErrUnexpectedEOF when only part of it could.
inline const Error ErrEOF = Error::Sentinel("EOF");
inline const Error ErrUnexpectedEOF = Error::Sentinel("unexpected EOF");

// A sequential byte source.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at most buf.size() bytes into buf and returns how many. 0 means the
  // end of the stream (or an empty buf); an error means nothing was read.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

// A byte source that reads at any offset.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Reads buf.size() bytes starting at offset off (>= 0). Returns fewer only
  // when the data ends first (0 at or past its end), or an error.
  virtual Result<size_t> ReadAt(std::span<char> buf, int64_t off) = 0;
  // The length in bytes when the source can tell it cheaply (a length or a
  // file-status query); nullopt when it cannot, or when the query failed.
  virtual std::optional<int64_t> Size() { return std::nullopt; }
};

// A sequential byte sink.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data, or fails; after a failure it is unknown how much of
  // data reached the destination.
  virtual Error Write(std::string_view data) = 0;
};

// Fills buf from r. A stream that ends first gives ErrEOF when nothing was
// read and ErrUnexpectedEOF when part was; a read error is returned as is.
// Asks r for no more than buf.size() bytes in all.
Error readFull(Reader& r, std::span<char> buf);

// Reads a string held elsewhere (which must outlive the reader).
class MemReader : public Reader {
 public:
  explicit MemReader(std::string_view data) : data_(data) {}
  Result<size_t> Read(std::span<char> buf) override;
  // The bytes not yet read.
  std::string_view rest() const { return data_.substr(pos_); }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Random access to a string held elsewhere; tells its length.
class MemReaderAt : public ReaderAt {
 public:
  explicit MemReaderAt(std::string_view data) : data_(data) {}
  Result<size_t> ReadAt(std::span<char> buf, int64_t off) override;
  std::optional<int64_t> Size() override { return static_cast<int64_t>(data_.size()); }

 private:
  std::string_view data_;
};

// Appends everything written to a string.
class StringWriter : public Writer {
 public:
  Error Write(std::string_view data) override;
  const std::string& str() const { return s_; }
  std::string& str() { return s_; }

 private:
  std::string s_;
};

// Reads r through a buffer of `size` bytes, so that small reads do not each
// reach r. A read of at least `size` bytes with the buffer empty goes to r
// directly.
class BufferedReader : public Reader {
 public:
  BufferedReader(Reader& r, size_t size);
  Result<size_t> Read(std::span<char> buf) override;

 private:
  Reader& r_;
  std::unique_ptr<char[]> buf_;
  size_t cap_, pos_ = 0, end_ = 0;
};

// Collects writes to w in a buffer of `size` bytes. A write that does not
// fit in the free space first passes on what is buffered; one of at least
// `size` bytes then goes to w directly, without a copy. Flush() must be
// called at the end: the destructor does not write. After a failed write to
// w every later Write and Flush returns that error.
class BufferedWriter : public Writer {
 public:
  BufferedWriter(Writer& w, size_t size);
  Error Write(std::string_view data) override;
  // Passes on what is buffered.
  Error Flush();

 private:
  Writer& w_;
  std::unique_ptr<char[]> buf_;
  size_t cap_, n_ = 0;
  Error err_;
};

}  // namespace morrow::dbcpatch
