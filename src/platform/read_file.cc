// Whole-file reads, the same on both systems over File.
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "platform/file.h"

namespace morrow::platform {

namespace {

core::Error tooLarge(const std::string& path, size_t limit) {
  return core::Error::New(fmt::format("read {}: larger than {} bytes", path, limit));
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  return readFile(path, std::numeric_limits<size_t>::max());
}

Result<std::string> readFile(const std::string& path, size_t limit) {
  auto f = File::Open(path);
  if (!f) return core::Fail(f.error());
  std::string out;
  if (auto info = f->Info(); info && info->size > 0) {
    if (static_cast<uint64_t>(info->size) > limit) return core::Fail(tooLarge(path, limit));
    out.reserve(static_cast<size_t>(info->size));
  }
  char buf[65536];
  for (;;) {
    auto n = f->Read(buf);
    if (!n) return core::Fail(n.error());
    if (*n == 0) break;
    // The size it had when opened is no promise: a file that grows while
    // read stops at the limit all the same.
    if (*n > limit - out.size()) return core::Fail(tooLarge(path, limit));
    out.append(buf, *n);
  }
  return out;
}

}  // namespace morrow::platform
