/*
 * Builds design-cache patches: a little-endian header followed by one gzip member holding an
 * opcode stream (1 copy with offset and length, 2 data with length and bytes, 0 end), with lengths
 * as LEB128 varints. Ops, gzip and makePatch build a whole patch in memory. PatchWriter streams
 * the same encoding: the header goes to the writer uncompressed, then every operation passes
 * through one deflate stream whose 256 KiB buffer is handed on whenever it fills. A PatchWriter
 * keeps its first error in err_, and every later call returns it; finish must come last.
 */
#include "patchwriter/patch_writer.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace morrow::patchwriter {

namespace {

constexpr size_t kOutBuffer = 256 << 10;

// Writes the low `bytes` bytes of v, least significant first; v = 0x0102 with bytes = 4 gives 02
// 01 00 00.
void appendLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; i++) out.push_back(static_cast<char>(v >> (8 * i)));
}

}  // namespace

// Failure throws rather than returning an Error.
Digest sha256(std::string_view data) {
  Digest d{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(d.data()), &len, EVP_sha256(),
                 nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return d;
}

RawHeader headerFor(std::string_view base, std::string_view target) {
  RawHeader h;
  h.baseSize = base.size();
  h.baseSHA256 = sha256(base);
  h.targetSize = target.size();
  h.targetSHA256 = sha256(target);
  return h;
}

std::string encodeHeader(const RawHeader& h) {
  std::string out = h.magic;
  appendLE(out, h.version, 4);
  appendLE(out, h.baseSize, 8);
  out.append(h.baseSHA256.data(), h.baseSHA256.size());
  appendLE(out, h.targetSize, 8);
  out.append(h.targetSHA256.data(), h.targetSHA256.size());
  return out;
}

// Each byte carries seven bits, the low group first, and every byte but the last has the 0x80 flag
// set. For example, 300 (0x12C) becomes AC 02.
void appendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    // The char cast keeps only the low byte, so this is the low seven bits plus the continuation
    // flag.
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

Ops& Ops::copy(uint64_t offset, uint64_t length) {
  b_.push_back('\x01');
  appendVarint(b_, offset);
  appendVarint(b_, length);
  return *this;
}

Ops& Ops::data(std::string_view bytes) {
  b_.push_back('\x02');
  appendVarint(b_, bytes.size());
  b_.append(bytes);
  return *this;
}

Ops& Ops::end() {
  b_.push_back('\x00');
  return *this;
}

Ops& Ops::raw(std::string_view bytes) {
  b_.append(bytes);
  return *this;
}

std::string gzip(std::string_view data, int level) {
  z_stream zs{};
  // windowBits of 15 + 16 makes zlib write a gzip wrapper instead of a zlib one.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // The deflateBound size plus slack lets a single Z_FINISH call finish the member. The result is
  // then cut to total_out.
  std::string result(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(result.data());
  zs.avail_out = static_cast<uInt>(result.size());
  int ret = deflate(&zs, Z_FINISH);
  result.resize(zs.total_out);
  deflateEnd(&zs);
  if (ret != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return result;
}

std::string makePatch(const RawHeader& h, std::string_view ops) { return encodeHeader(h) + gzip(ops); }

PatchWriter::PatchWriter(dbcpatch::Writer& out, int level)
    : out_(out), buf_(std::make_unique_for_overwrite<char[]>(kOutBuffer)) {
  // On failure err_ is set and inited_ stays false, so every later call returns this error and the
  // destructor skips deflateEnd.
  if (deflateInit2(&zs_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    err_ = Error::New("gzip: deflateInit2 failed");
    return;
  }
  inited_ = true;
  zs_.next_out = reinterpret_cast<Bytef*>(buf_.get());
  zs_.avail_out = kOutBuffer;
}

PatchWriter::~PatchWriter() {
  if (inited_) deflateEnd(&zs_);
}

// The header is written straight to the writer, outside the gzip member, so it has to come before
// any operation.
Error PatchWriter::header(const RawHeader& h) {
  if (err_) return err_;
  return err_ = out_.Write(encodeHeader(h));
}

// Compresses `in`, handing full output buffers to the writer; with
// Z_FINISH also ends the member and hands on the rest.
Error PatchWriter::deflateSome(std::string_view in, int flush) {
  if (err_) return err_;
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs_.avail_in = static_cast<uInt>(in.size());
  for (;;) {
    int ret = deflate(&zs_, flush);
    if (ret == Z_STREAM_ERROR) return err_ = Error::New("gzip: deflate failed");
    // With Z_FINISH the loop is done when deflate reports stream end. Otherwise it is done once
    // all input is taken and output room is left, which shows deflate has nothing more pending.
    bool done = flush == Z_FINISH ? ret == Z_STREAM_END : zs_.avail_in == 0 && zs_.avail_out > 0;
    // A full buffer is handed on and the loop continues. On finish, the last, partly filled buffer
    // is handed on as well.
    if (zs_.avail_out == 0 || (flush == Z_FINISH && done)) {
      if ((err_ = out_.Write({buf_.get(), kOutBuffer - zs_.avail_out}))) return err_;
      zs_.next_out = reinterpret_cast<Bytef*>(buf_.get());
      zs_.avail_out = kOutBuffer;
    }
    if (done) return {};
  }
}

Error PatchWriter::copy(uint64_t offset, uint64_t length) {
  std::string op(1, '\x01');
  appendVarint(op, offset);
  appendVarint(op, length);
  return deflateSome(op, Z_NO_FLUSH);
}

Error PatchWriter::data(std::string_view bytes) {
  std::string op(1, '\x02');
  appendVarint(op, bytes.size());
  if (auto err = deflateSome(op, Z_NO_FLUSH)) return err;
  // zlib counts input in 32 bits.
  while (!bytes.empty()) {
    // Chunks of at most 1 GiB keep avail_in within zlib's 32-bit uInt. A 3 GiB literal goes in as
    // one opcode and length, then three chunks.
    size_t k = std::min<size_t>(bytes.size(), 1u << 30);
    if (auto err = deflateSome(bytes.substr(0, k), Z_NO_FLUSH)) return err;
    bytes.remove_prefix(k);
  }
  return {};
}

// The explicit length of 1 is needed because "\0" read as a C string would be empty.
Error PatchWriter::end() { return deflateSome(std::string_view("\0", 1), Z_NO_FLUSH); }

Error PatchWriter::finish() { return deflateSome({}, Z_FINISH); }

}  // namespace morrow::patchwriter
