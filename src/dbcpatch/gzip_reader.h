// A gzip decompressor (RFC 1952) over a Reader.
//
// Concatenated members read as one continuous stream. Every member's
// trailer (CRC-32 and length) is checked when the member ends, so a reader
// that reads to the end of the stream has checked them all. After the last
// member, the end of the source is the end of the stream; any other bytes
// must form a further member.
//
// Errors: ErrGzipHeader for a member that does not start like one,
// ErrGzipChecksum for a trailer that does not match, "gzip: <reason>" for
// damaged compressed data, ErrUnexpectedEOF for a source that ends inside a
// member, and the source's own read errors. Bytes decompressed before an
// error are delivered first; the error comes with the read after them and
// with every read from then on.
#pragma once

#include <memory>

#include "dbcpatch/io.h"

namespace morrow::dbcpatch {

inline const Error ErrGzipHeader = Error::Sentinel("gzip: invalid header");
inline const Error ErrGzipChecksum = Error::Sentinel("gzip: invalid checksum");

class GzipReader : public Reader {
 public:
  // Reads compressed bytes from src through an input buffer of `inputSize`
  // bytes. Call Start before reading.
  explicit GzipReader(Reader& src, size_t inputSize = 64 << 10);
  ~GzipReader() override;
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Reads the first member's header. ErrEOF when src holds nothing at all.
  Error Start();
  // Decompresses into buf, filling it unless the stream ends or fails first.
  // 0 at the end of the last member.
  Result<size_t> Read(std::span<char> buf) override;

 private:
  struct State;
  Error readHeader();
  Result<bool> refill();  // false at the end of src

  Reader& src_;
  std::unique_ptr<State> s_;
};

}  // namespace morrow::dbcpatch
