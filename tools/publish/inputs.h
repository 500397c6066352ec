// The publisher's input files, described by size and digest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace morrow::publish {

struct InputFile {
  std::string path;
  std::string sha256;  // 64 lowercase hex digits
  int64_t size = 0;
};

// Digests the file at path, which must be a regular file of at most 16 GiB.
// Errors name the file's role (`what`: "stock", "target", "patch", ...):
// "the stock file x does not exist", "the stock file x is not a regular
// file", "the stock file x is larger than 16 GiB", or the file system's
// error behind "the stock file x: ".
core::Result<InputFile> describeInput(std::string_view what, const std::string& path);

}  // namespace morrow::publish
