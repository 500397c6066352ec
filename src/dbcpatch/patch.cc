#include "dbcpatch/patch.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "core/text.h"
#include "dbcpatch/gzip_reader.h"

namespace morrow::dbcpatch {

namespace {

constexpr size_t kStreamBuffer = 64 << 10;  // the decompressed operations
constexpr size_t kOpBuffer = 1 << 20;       // one chunk of a copy or a literal run

const Error errVarintOverflow = Error::Sentinel("varint overflows a 64-bit integer");

// A damaged-patch error: "the patch is damaged: <detail>", wrapping
// ErrCorrupt. Errors among the values are printed, not wrapped: the patch
// being damaged is what a caller needs to know.
template <class... A>
Error corrupt(fmt::format_string<A...> detail, A&&... args) {
  return Error::Wrap(fmt::format("{}: {}", ErrCorrupt.Text(), fmt::format(detail, std::forward<A>(args)...)),
                     ErrCorrupt);
}

uint32_t le32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}

uint64_t le64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}

// The decompressed operations, read through one 64 KiB buffer: opcodes and
// varints byte by byte without a call per byte, literal runs of 64 KiB or
// more straight into the caller's buffer.
class OpStream : public Reader {
 public:
  explicit OpStream(Reader& r) : r_(r), buf_(std::make_unique_for_overwrite<char[]>(kStreamBuffer)) {}

  // One byte; at the end of the stream ErrEOF, else the stream's error.
  Error readByte(unsigned char& b) {
    if (pos_ == end_) {
      if (auto err = fill()) return err;
    }
    b = static_cast<unsigned char>(buf_[pos_++]);
    return {};
  }

  Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return size_t{0};
    if (pos_ == end_) {
      if (buf.size() >= kStreamBuffer) return r_.Read(buf);
      if (auto err = fill()) {
        if (err.Is(ErrEOF)) return size_t{0};
        return core::Fail(err);
      }
    }
    size_t n = std::min(buf.size(), end_ - pos_);
    std::memcpy(buf.data(), buf_.get() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  Error fill() {
    auto n = r_.Read({buf_.get(), kStreamBuffer});
    if (!n) return n.error();
    if (*n == 0) return ErrEOF;
    pos_ = 0;
    end_ = *n;
    return {};
  }

  Reader& r_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0, end_ = 0;
};

// An unsigned LEB128 number of at most ten bytes and at most 2^34.
Error readVarint(OpStream& s, const char* name, uint64_t& value) {
  uint64_t x = 0;
  unsigned shift = 0;
  for (int i = 0; i < 10; i++) {
    unsigned char b;
    if (auto err = s.readByte(b)) {
      if (i > 0 && err.Is(ErrEOF)) err = ErrUnexpectedEOF;
      return corrupt("{}: {}", name, err);
    }
    if (b < 0x80) {
      if (i == 9 && b > 1) return corrupt("{}: {}", name, errVarintOverflow);
      x |= uint64_t{b} << shift;
      if (x > static_cast<uint64_t>(kMaxSize)) return corrupt("{} {} is out of range", name, x);
      value = x;
      return {};
    }
    x |= uint64_t{b & 0x7fu} << shift;
    shift += 7;
  }
  return corrupt("{}: {}", name, errVarintOverflow);
}

// Decodes the operations that follow the header in `patch`, checks each
// against the header's lengths and hands it on: copyFn(offset, length) for a
// copy, dataFn(stream, length) for a literal run, which must read exactly
// `length` bytes from the stream. A callback's error ends the run as it is.
template <class CopyFn, class DataFn>
Error readOps(const Header& h, Reader& patch, CopyFn&& copyFn, DataFn&& dataFn) {
  GzipReader gz(patch);
  if (auto err = gz.Start()) return corrupt("{}", err);
  OpStream s(gz);
  const uint64_t target = static_cast<uint64_t>(h.TargetSize);
  const uint64_t base = static_cast<uint64_t>(h.BaseSize);
  uint64_t written = 0;
  for (;;) {
    unsigned char op;
    if (auto err = s.readByte(op)) {
      return corrupt("the operations end early at target byte {}: {}", written, err);
    }
    switch (op) {
      case 0x00: {
        if (written != target) {
          return corrupt("the operations write {} bytes, the header says {}", written, target);
        }
        // Reading on to the end makes the decompressor check every trailer.
        unsigned char extra;
        auto err = s.readByte(extra);
        if (!err) return corrupt("data after the end");
        if (err.Is(ErrEOF)) return {};
        return corrupt("{}", err);
      }
      case 0x01: {
        uint64_t offset, length;
        if (auto err = readVarint(s, "copy offset", offset)) return err;
        if (auto err = readVarint(s, "copy length", length)) return err;
        if (length == 0 || length > target - written) {
          return corrupt("a copy of {} bytes at target byte {} does not fit the target ({})", length, written,
                         target);
        }
        if (offset > base || length > base - offset) {
          return corrupt("a copy of base bytes [{}, {}) is outside the base ({})", offset, offset + length, base);
        }
        if (auto err = copyFn(static_cast<int64_t>(offset), static_cast<int64_t>(length))) return err;
        written += length;
        break;
      }
      case 0x02: {
        uint64_t length;
        if (auto err = readVarint(s, "data length", length)) return err;
        if (length == 0 || length > target - written) {
          return corrupt("{} data bytes at target byte {} do not fit the target ({})", length, written, target);
        }
        if (auto err = dataFn(s, static_cast<int64_t>(length))) return err;
        written += length;
        break;
      }
      default:
        return corrupt("unknown operation {:#x} at target byte {}", op, written);
    }
  }
}

// Refuses a base whose length differs from the header's. A base that cannot
// tell its length is probed: a byte must exist at length - 1 and none at
// length.
Error checkBaseSize(ReaderAt& base, int64_t length) {
  if (auto size = base.Size()) {
    if (*size != length) return core::Errorf("the base is {} bytes; this patch is for a base of {}", *size, length);
    return {};
  }
  char b;
  if (length > 0) {
    auto n = base.ReadAt({&b, 1}, length - 1);
    Error err = !n ? n.error() : *n < 1 ? ErrEOF : Error();
    if (err) return core::Errorf("the base is shorter than the {} bytes this patch is for: {}", length, err);
  }
  if (auto n = base.ReadAt({&b, 1}, length); n && *n > 0) {
    return core::Errorf("the base is longer than the {} bytes this patch is for", length);
  }
  return {};
}

// Passes writes on to w and counts the bytes that w took. A Writer takes
// all of a write or fails, so a failed write adds nothing; the count is only
// looked at after a run without failures.
struct countWriter : Writer {
  explicit countWriter(Writer& w) : w(w) {}
  Error Write(std::string_view data) override {
    Error err = w.Write(data);
    if (!err) n += static_cast<int64_t>(data.size());
    return err;
  }
  Writer& w;
  int64_t n = 0;
};

// Writes each chunk to out and then into a SHA-256 hash.
class HashingWriter : public Writer {
 public:
  explicit HashingWriter(Writer& out) : out_(out), ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
  }
  Error Write(std::string_view data) override {
    if (auto err = out_.Write(data)) return err;
    if (ok_) ok_ = EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) == 1;
    return {};
  }
  // The digest of everything written, or an error when the hash failed.
  Result<std::string> sum() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1 || len != 32) {
      return core::Fail(Error::New("SHA-256 failed"));
    }
    return std::string(reinterpret_cast<char*>(md), len);
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  Writer& out_;
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
  bool ok_ = false;
};

}  // namespace

Result<Header> ReadHeader(Reader& r) {
  char b[kHeaderSize];
  if (auto err = readFull(r, b)) return core::Fail(corrupt("header: {}", err));
  if (std::memcmp(b, "DBCPATCH", 8) != 0) return core::Fail(corrupt("not a design-cache patch"));
  uint32_t version = le32(b + 8);
  if (version != kFormatVersion) {
    return core::Fail(core::Errorf("patch format {}; this program reads format {}", version, kFormatVersion));
  }
  uint64_t baseSize = le64(b + 12), targetSize = le64(b + 52);
  if (baseSize > static_cast<uint64_t>(kMaxSize) || targetSize > static_cast<uint64_t>(kMaxSize)) {
    return core::Fail(corrupt("file sizes {} and {} are out of range", baseSize, targetSize));
  }
  Header h;
  h.Version = version;
  h.BaseSize = static_cast<int64_t>(baseSize);
  std::memcpy(h.BaseSHA256.data(), b + 20, 32);
  h.TargetSize = static_cast<int64_t>(targetSize);
  std::memcpy(h.TargetSHA256.data(), b + 60, 32);
  return h;
}

ApplyResult Apply(ReaderAt& base, Reader& patch, Writer& out) {
  auto header = ReadHeader(patch);
  if (!header) return {Header{}, header.error()};
  const Header& h = *header;
  if (auto err = checkBaseSize(base, h.BaseSize)) return {h, err};

  auto buf = std::make_unique_for_overwrite<char[]>(kOpBuffer);
  auto copyFn = [&](int64_t offset, int64_t length) -> Error {
    while (length > 0) {
      size_t k = static_cast<size_t>(std::min<int64_t>(length, kOpBuffer));
      auto n = base.ReadAt({buf.get(), k}, offset);
      if (!n || *n < k) return core::Errorf("reading the base at {}: {}", offset, !n ? n.error() : ErrEOF);
      if (auto err = out.Write({buf.get(), k})) return err;
      offset += static_cast<int64_t>(k);
      length -= static_cast<int64_t>(k);
    }
    return {};
  };
  auto dataFn = [&](Reader& stream, int64_t length) -> Error {
    while (length > 0) {
      size_t k = static_cast<size_t>(std::min<int64_t>(length, kOpBuffer));
      if (auto err = readFull(stream, {buf.get(), k})) return corrupt("data cut short: {}", err);
      if (auto err = out.Write({buf.get(), k})) return err;
      length -= static_cast<int64_t>(k);
    }
    return {};
  };
  return {h, readOps(h, patch, copyFn, dataFn)};
}

ApplyResult ApplyChecked(ReaderAt& base, Reader& patch, Writer& out) {
  HashingWriter hashed(out);
  countWriter counted(hashed);
  auto r = Apply(base, patch, counted);
  if (r.err) return r;
  const Header& h = r.header;
  if (counted.n != h.TargetSize) {
    return {h, core::Errorf("wrote {} bytes, the target is {}", counted.n, h.TargetSize)};
  }
  auto got = hashed.sum();
  if (!got) return {h, got.error()};
  if (std::memcmp(got->data(), h.TargetSHA256.data(), 32) != 0) {
    return {h, core::Errorf("the result's SHA-256 is {}, the patch's target is {}",
                            core::Hex(*got), core::Hex({h.TargetSHA256.data(), 32}))};
  }
  return r;
}

}  // namespace morrow::dbcpatch
