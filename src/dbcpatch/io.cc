/*
 * Implements readFull and the in-memory and buffered streams. Both buffered forms keep one heap
 * buffer of fixed capacity. BufferedReader refills it only when it is empty and passes large reads
 * straight to the source. BufferedWriter fills it until a write would not fit, then flushes, and
 * keeps the first write error for every later call.
 */
#include "dbcpatch/io.h"

#include <algorithm>
#include <cstring>

namespace morrow::dbcpatch {

Error readFull(Reader& r, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n) return n.error();
    // A zero-byte read ends the loop: with nothing gathered it is ErrEOF, and after, say, 3 of 8
    // bytes it is ErrUnexpectedEOF.
    if (*n == 0) return got == 0 ? ErrEOF : ErrUnexpectedEOF;
    got += *n;
  }
  return {};
}

Result<size_t> MemReader::Read(std::span<char> buf) {
  size_t n = std::min(buf.size(), data_.size() - pos_);
  if (n > 0) std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<size_t> MemReaderAt::ReadAt(std::span<char> buf, int64_t off) {
  if (off < 0) return core::Fail(Error::New("negative offset"));
  // An offset at or past the end reads 0 bytes rather than failing; this also keeps the size_t
  // subtraction below from wrapping.
  if (static_cast<uint64_t>(off) >= data_.size()) return size_t{0};
  size_t n = std::min(buf.size(), data_.size() - static_cast<size_t>(off));
  if (n > 0) std::memcpy(buf.data(), data_.data() + off, n);
  return n;
}

Error StringWriter::Write(std::string_view data) {
  s_.append(data);
  return {};
}

BufferedReader::BufferedReader(Reader& r, size_t size)
    : r_(r), buf_(std::make_unique_for_overwrite<char[]>(size)), cap_(size) {}

Result<size_t> BufferedReader::Read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  if (pos_ == end_) {
    if (buf.size() >= cap_) return r_.Read(buf);
    auto n = r_.Read({buf_.get(), cap_});
    if (!n) return n;
    pos_ = 0;
    end_ = *n;
    if (end_ == 0) return size_t{0};
  }
  size_t n = std::min(buf.size(), end_ - pos_);
  std::memcpy(buf.data(), buf_.get() + pos_, n);
  pos_ += n;
  return n;
}

BufferedWriter::BufferedWriter(Writer& w, size_t size)
    : w_(w), buf_(std::make_unique_for_overwrite<char[]>(size)), cap_(size) {}

Error BufferedWriter::Write(std::string_view data) {
  if (err_) return err_;
  if (data.size() > cap_ - n_) {
    if (auto err = Flush()) return err;
    // A large write needs no copy (applying a patch writes chunks of the
    // buffer's size, and copying each would cost a pass over the target).
    if (data.size() >= cap_) {
      err_ = w_.Write(data);
      return err_;
    }
  }
  if (!data.empty()) std::memcpy(buf_.get() + n_, data.data(), data.size());
  n_ += data.size();
  return {};
}

Error BufferedWriter::Flush() {
  if (err_) return err_;
  if (n_ == 0) return {};
  err_ = w_.Write({buf_.get(), n_});
  // On failure n_ is left as it is, but err_ now makes every later Write and Flush return at once,
  // so the buffered bytes are never passed on a second time.
  if (!err_) n_ = 0;
  return err_;
}

}  // namespace morrow::dbcpatch
