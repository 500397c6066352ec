// SHA-256 digests of files and streams, as the manifest writes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "core/error.h"

namespace morrow::updates {

// A source of bytes: copies up to `len` bytes into `buf` and returns how many
// it copied; 0 means the stream has ended. An error ends the stream.
using Reader = std::function<core::Result<size_t>(char* buf, size_t len)>;

// What hashing a stream found.
struct Hash {
  // The SHA-256 digest as 64 lowercase hex digits ("" after an error).
  std::string sha256;
  // Bytes read, also up to a read error.
  int64_t size = 0;
  // The reader's or the file system's error, unchanged; empty on success.
  core::Error err;
};

// Reads `in` to its end and digests every byte.
Hash HashReader(const Reader& in);

// Digests the file at `path`, which it opens for reading and closes again.
// Reads in large sequential blocks (the file is usually a multi-gigabyte
// game file). Errors read "open <path>: ..." or "read <path>: ...".
Hash HashFile(const std::string& path);

}  // namespace morrow::updates
