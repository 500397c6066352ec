// Writing design-cache patches (the format read by dbcpatch/patch.h): for
// the publisher, and for tests and benchmarks that need any patch, a
// damaged one included.
//
//   In memory, piece by piece (tests):
//     std::string patch = makePatch(headerFor(base, target),
//                                   Ops().copy(0, 10).data("new").end().bytes());
//   Streaming, for files of any size:
//     PatchWriter w(out);
//     w.header(h); w.copy(0, 1 << 30); w.data(bytes); w.end(); w.finish();
//   From two files (morrow-publish diff): diff(base, baseSize, target, w).
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "dbcpatch/io.h"
#include "dbcpatch/patch.h"

namespace morrow::patchwriter {

using core::Error;
using dbcpatch::Digest;

// The header's fields as they go to the file, unchecked, so that any header
// can be written. `magic` is written as given (eight bytes in a valid patch).
struct RawHeader {
  std::string magic = "DBCPATCH";
  uint32_t version = dbcpatch::kFormatVersion;
  uint64_t baseSize = 0;
  Digest baseSHA256{};
  uint64_t targetSize = 0;
  Digest targetSHA256{};
};

Digest sha256(std::string_view data);

// The header that names base and target by their lengths and digests.
RawHeader headerFor(std::string_view base, std::string_view target);

// The header's bytes: magic, then little-endian version, base length, base
// digest, target length and target digest (92 bytes for an 8-byte magic).
std::string encodeHeader(const RawHeader& h);

// Appends v as an unsigned LEB128 varint (1 to 10 bytes).
void appendVarint(std::string& out, uint64_t v);

// Uncompressed operations, built in memory. Nothing is checked, so a test
// can write operations that do not fit.
class Ops {
 public:
  Ops& copy(uint64_t offset, uint64_t length);
  Ops& data(std::string_view bytes);
  Ops& end();
  // Any bytes: another opcode, an overlong varint, a cut-off operation.
  Ops& raw(std::string_view bytes);
  const std::string& bytes() const { return b_; }

 private:
  std::string b_;
};

// One gzip member holding data, compressed at `level` (0 to 9).
std::string gzip(std::string_view data, int level = 6);

// A whole patch: the encoded header followed by ops as one gzip member.
std::string makePatch(const RawHeader& h, std::string_view ops);

// Streams a patch to a writer: the header, then the operations compressed
// into one gzip member as they come, through an output buffer of 256 KiB.
// Operations are written as asked, unchecked. finish() must end every patch;
// until then the output lacks the member's end and trailer.
class PatchWriter {
 public:
  explicit PatchWriter(dbcpatch::Writer& out, int level = 6);
  ~PatchWriter();
  PatchWriter(const PatchWriter&) = delete;
  PatchWriter& operator=(const PatchWriter&) = delete;

  Error header(const RawHeader& h);
  Error copy(uint64_t offset, uint64_t length);
  Error data(std::string_view bytes);
  Error end();
  // Ends the gzip member and passes everything on to the writer.
  Error finish();

 private:
  Error deflateSome(std::string_view in, int flush);

  dbcpatch::Writer& out_;
  z_stream zs_{};
  bool inited_ = false;
  std::unique_ptr<char[]> buf_;
  Error err_;
};

// The most memory diff takes, whatever the sizes of base and target: the
// base's block index (at most 64 MiB), a 4 MiB window on the target and
// chunk buffers; the PatchWriter's 256 KiB and zlib's state come on top.
inline constexpr uint64_t kDiffMemoryBound = 70ull << 20;

// Writes the operations (and the end operation, but no header and no
// finish) that turn base into target: copies of base ranges wherever the
// target repeats at least a block of the base, literal data elsewhere. The
// base (baseSize bytes) is indexed in one pass, in blocks of 16 bytes or, for
// a base over 64 MiB, of the power of two that keeps the index at 4 Mi blocks;
// it is then read only where matches point. The target is read once, front
// to back. Read errors are returned unchanged.
Error diff(dbcpatch::ReaderAt& base, uint64_t baseSize, dbcpatch::Reader& target, PatchWriter& w);
// The same over bytes in memory.
Error diff(std::string_view base, std::string_view target, PatchWriter& w);

}  // namespace morrow::patchwriter
