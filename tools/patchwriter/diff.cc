// A block-matching differ in the manner of rsync: the base is indexed by a
// rolling hash of its aligned blocks; the target is scanned byte by byte for
// a window whose hash finds a block with the same bytes, and every match is
// grown forwards and backwards as far as the bytes agree. Unmatched stretches
// become literal data. Edits cost at most a block of literal bytes each, so
// the patch stays small for inserts, deletes and moved ranges alike.
#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "patchwriter/patch_writer.h"

namespace morrow::patchwriter {

namespace {

constexpr uint64_t kPrime = 0x100000001b3ull;
constexpr uint32_t kEmpty = UINT32_MAX;
// Literal runs are cut into pieces of this size so that no single operation
// is larger than the format allows.
constexpr uint64_t kMaxRun = 1u << 20;

struct Slot {
  uint32_t tag;    // high bits of the hash
  uint32_t block;  // block index, kEmpty when unused
};

class Index {
 public:
  Index(std::string_view base, size_t block) : base_(base), block_(block) {
    size_t blocks = base.size() / block;
    size_t cap = std::bit_ceil(std::max<size_t>(2 * blocks, 16));
    slots_.assign(cap, Slot{0, kEmpty});
    shift_ = 64 - std::countr_zero(cap);
    pow_ = 1;
    for (size_t i = 1; i < block; i++) pow_ *= kPrime;
    for (size_t b = 0; b < blocks; b++) insert(hash(base.data() + b * block), static_cast<uint32_t>(b));
  }

  uint64_t hash(const char* p) const {
    uint64_t h = 0;
    for (size_t i = 0; i < block_; i++) h = h * kPrime + static_cast<unsigned char>(p[i]);
    return h;
  }
  uint64_t roll(uint64_t h, char out, char in) const {
    return (h - pow_ * static_cast<unsigned char>(out)) * kPrime + static_cast<unsigned char>(in);
  }

  // A base block whose bytes equal the block at p, or kEmpty.
  uint32_t find(uint64_t h, const char* p) const {
    uint64_t mixed = h * 0x9e3779b97f4a7c15ull;
    uint32_t tag = static_cast<uint32_t>(mixed);
    for (size_t i = mixed >> shift_;; i = (i + 1) & (slots_.size() - 1)) {
      const Slot& s = slots_[i];
      if (s.block == kEmpty) return kEmpty;
      if (s.tag == tag && std::memcmp(base_.data() + size_t{s.block} * block_, p, block_) == 0) return s.block;
    }
  }

 private:
  void insert(uint64_t h, uint32_t b) {
    uint64_t mixed = h * 0x9e3779b97f4a7c15ull;
    uint32_t tag = static_cast<uint32_t>(mixed);
    for (size_t i = mixed >> shift_;; i = (i + 1) & (slots_.size() - 1)) {
      Slot& s = slots_[i];
      if (s.block == kEmpty) {
        s = {tag, b};
        return;
      }
      // Equal blocks are indexed once: the first one serves all.
      if (s.tag == tag && std::memcmp(base_.data() + size_t{s.block} * block_, base_.data() + size_t{b} * block_,
                                      block_) == 0) {
        return;
      }
    }
  }

  std::string_view base_;
  size_t block_;
  std::vector<Slot> slots_;
  unsigned shift_;
  uint64_t pow_;
};

Error emitData(PatchWriter& w, std::string_view bytes) {
  while (!bytes.empty()) {
    size_t k = std::min<size_t>(bytes.size(), kMaxRun);
    if (auto err = w.data(bytes.substr(0, k))) return err;
    bytes.remove_prefix(k);
  }
  return {};
}

}  // namespace

Error diff(std::string_view base, std::string_view target, PatchWriter& w) {
  // About four million blocks at most: 32 MiB of slots at half load.
  size_t block = 16;
  while (base.size() / block > (size_t{1} << 22)) block *= 2;
  Index index(base, block);

  size_t lit = 0;  // start of the literal bytes not yet written
  size_t i = 0;    // start of the window
  uint64_t h = 0;
  bool fresh = true;
  while (i + block <= target.size()) {
    h = fresh ? index.hash(target.data() + i) : h;
    fresh = false;
    uint32_t b = index.find(h, target.data() + i);
    if (b == kEmpty) {
      if (i + block < target.size()) h = index.roll(h, target[i], target[i + block]);
      i++;
      continue;
    }
    size_t bs = size_t{b} * block, ts = i;
    size_t be = bs + block, te = i + block;
    while (be < base.size() && te < target.size() && base[be] == target[te]) be++, te++;
    while (bs > 0 && ts > lit && base[bs - 1] == target[ts - 1]) bs--, ts--;
    if (auto err = emitData(w, target.substr(lit, ts - lit))) return err;
    if (auto err = w.copy(bs, be - bs)) return err;
    lit = i = te;
    fresh = true;
  }
  if (auto err = emitData(w, target.substr(lit))) return err;
  return w.end();
}

}  // namespace morrow::patchwriter
