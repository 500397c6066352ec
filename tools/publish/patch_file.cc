/*
 * Builds a patch file from a stock file and a target file on disk. Both inputs are first described
 * by digest and size, and an identical pair is refused. writeNew then streams a header carrying
 * those digests and sizes, followed by the diff output, through a 1 MiB buffered writer. A
 * counting wrapper around the target reader catches a target whose length no longer matches the
 * size digested earlier.
 */
#include "publish/patch_file.h"

#include <cstring>

#include "core/text.h"
#include "dbcpatch/file.h"
#include "patchwriter/patch_writer.h"
#include "platform/file.h"
#include "publish/inputs.h"
#include "publish/output.h"

namespace morrow::publish {

namespace {

// Counts what passes, so that a target that changes between its digest and
// its diff is caught.
class CountingReader : public dbcpatch::Reader {
 public:
  explicit CountingReader(dbcpatch::Reader& r) : r_(r) {}
  // Adds the byte count of each successful read; a failed read passes its error through uncounted.
  core::Result<size_t> Read(std::span<char> buf) override {
    auto n = r_.Read(buf);
    if (n) count_ += *n;
    return n;
  }
  uint64_t count() const { return count_; }

 private:
  dbcpatch::Reader& r_;
  uint64_t count_ = 0;
};

// Decodes hex into a fixed-size digest; a string that fails to decode, or decodes to the wrong
// length, leaves the digest zero-filled instead of failing.
dbcpatch::Digest rawDigest(const std::string& hex) {
  dbcpatch::Digest d{};
  auto raw = core::Unhex(hex);
  if (raw && raw->size() == d.size()) std::memcpy(d.data(), raw->data(), d.size());
  return d;
}

}  // namespace

core::Error makePatchFile(const std::string& stockPath, const std::string& targetPath, const std::string& patchPath) {
  // Checked before any input is read, so a taken name fails at once; writeNew checks again before
  // its rename.
  if (auto err = refuseExisting(patchPath, "choose a new name for the patch")) return err;
  auto stock = describeInput("stock", stockPath);
  if (!stock) return stock.error();
  auto target = describeInput("target", targetPath);
  if (!target) return target.error();
  if (stock->sha256 == target->sha256 && stock->size == target->size) {
    return core::Errorf("the target {} is identical to the stock file {}; there is nothing to patch", targetPath,
                        stockPath);
  }
  auto base = dbcpatch::File::Open(stockPath);
  if (!base) return base.error();
  auto in = dbcpatch::File::Open(targetPath);
  if (!in) return in.error();

  patchwriter::RawHeader h;
  h.baseSize = static_cast<uint64_t>(stock->size);
  h.baseSHA256 = rawDigest(stock->sha256);
  h.targetSize = static_cast<uint64_t>(target->size);
  h.targetSHA256 = rawDigest(target->sha256);
  return writeNew(patchPath, 0644, "choose a new name for the patch", [&](dbcpatch::File& out) -> core::Error {
    dbcpatch::BufferedWriter buffered(out, 1 << 20);
    patchwriter::PatchWriter w(buffered, 9);
    CountingReader counted(*in);
    if (auto err = w.header(h)) return err;
    if (auto err = patchwriter::diff(*base, h.baseSize, counted, w)) return err;
    if (auto err = w.finish()) return err;
    // The diff reads the target only through counted, so a total other than the described size
    // means the file changed after describeInput. Returning here, before Flush, makes writeNew
    // remove the temporary.
    if (counted.count() != h.targetSize) {
      return core::Errorf("the target {} changed while the patch was made; make it again", targetPath);
    }
    return buffered.Flush();
  });
}

}  // namespace morrow::publish
