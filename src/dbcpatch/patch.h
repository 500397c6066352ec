// The design-cache patch format: a file rebuilt from a base file and a patch.
//
// A patch is a 92-byte header that names the base and the target by length
// and SHA-256, followed by a gzip stream (one or more members) of operations:
//
//   0x00                     end: the operations are complete
//   0x01 offset length       copy base bytes [offset, offset + length)
//   0x02 length bytes...     insert `length` literal bytes
//
// Integers in the header are little-endian; operands are unsigned LEB128
// varints of at most ten bytes. Lengths and operands are at most 2^34.
//
// Applying reads the patch once, front to back, reads the base only where
// copies point and writes the target once, in order. Memory is a 64 KiB
// stream buffer, a 1 MiB operation buffer and the decompressor's window,
// whatever the file sizes.
#pragma once

#include <array>
#include <cstdint>

#include "dbcpatch/io.h"

namespace morrow::dbcpatch {

// Every error about a malformed patch wraps ErrCorrupt: its text is
// "the patch is damaged: <detail>" and err.Is(ErrCorrupt) holds.
inline const Error ErrCorrupt = Error::Sentinel("the patch is damaged");

// The largest file and operand length the format allows (16 GiB).
inline constexpr int64_t kMaxSize = int64_t{1} << 34;
// The length of the header; the compressed operations follow it directly.
inline constexpr size_t kHeaderSize = 92;
// The only format version this code reads.
inline constexpr uint32_t kFormatVersion = 1;

// A raw SHA-256 digest.
using Digest = std::array<char, 32>;

// The patch header.
struct Header {
  uint32_t Version = 0;
  int64_t BaseSize = 0;
  Digest BaseSHA256{};
  int64_t TargetSize = 0;
  Digest TargetSHA256{};

  bool operator==(const Header&) const = default;
};

// Reads the header from the first 92 bytes of r: reads exactly those and
// never further, so r is left at the compressed operations. Fails (damaged)
// on a short file, another magic or lengths above 2^34, and with the plain
// error "patch format N; this program reads format 1" on another version.
Result<Header> ReadHeader(Reader& r);

// What Apply and ApplyChecked give: the header (all zero when it could not
// be read) and the error (empty on success).
struct ApplyResult {
  Header header;
  Error err;
};

// Writes the target that `patch` (positioned at its first byte) builds from
// `base` to `out`, in order, and stops at the first failure, leaving a
// prefix of the target in out. The base's length is checked against the
// header before anything is written; digests are not checked. A failed
// write to out is returned unchanged.
ApplyResult Apply(ReaderAt& base, Reader& patch, Writer& out);

// Apply, then checks the number of bytes written and the SHA-256 of
// everything written against the header: "wrote N bytes, the target is M",
// "the result's SHA-256 is <hex>, the patch's target is <hex>". out has
// received the whole result when the digest check fails.
ApplyResult ApplyChecked(ReaderAt& base, Reader& patch, Writer& out);

}  // namespace morrow::dbcpatch
