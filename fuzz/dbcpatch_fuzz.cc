// Applies any bytes as a patch to a small in-memory base. The input's first
// byte picks the base's length (so that copies can reach its end) and whether
// the base tells its length or must be probed; the rest is the patch.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dbcpatch/patch.h"

namespace {

using morrow::dbcpatch::MemReaderAt;

class UnsizedBase : public morrow::dbcpatch::ReaderAt {
 public:
  explicit UnsizedBase(std::string_view data) : mem_(data) {}
  morrow::core::Result<size_t> ReadAt(std::span<char> buf, int64_t off) override { return mem_.ReadAt(buf, off); }

 private:
  MemReaderAt mem_;
};

// Counts what is written.
class Sink : public morrow::dbcpatch::Writer {
 public:
  morrow::core::Error Write(std::string_view data) override {
    n += data.size();
    return {};
  }
  uint64_t n = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string base(data[0] & 0x7f, '\0');
  for (size_t i = 0; i < base.size(); i++) base[i] = static_cast<char>('a' + i % 26);
  std::string_view patch(reinterpret_cast<const char*>(data + 1), size - 1);

  morrow::dbcpatch::MemReader in(patch);
  Sink out;
  morrow::dbcpatch::ApplyResult r;
  if (data[0] & 0x80) {
    UnsizedBase b(base);
    r = morrow::dbcpatch::ApplyChecked(b, in, out);
  } else {
    MemReaderAt b(base);
    r = morrow::dbcpatch::Apply(b, in, out);
  }
  // What was written never passes the header's target length, and success
  // means exactly that length was written.
  if (out.n > static_cast<uint64_t>(r.header.TargetSize)) __builtin_trap();
  if (!r.err && out.n != static_cast<uint64_t>(r.header.TargetSize)) __builtin_trap();
  // Every damaged-patch error carries the damaged text in front.
  if (r.err.Is(morrow::dbcpatch::ErrCorrupt) && r.err.Text().rfind("the patch is damaged: ", 0) != 0) __builtin_trap();
  return 0;
}
