// A block-matching differ in the manner of rsync that streams both files: the
// base is indexed by a rolling hash of its aligned blocks in one pass; the
// target is read once, front to back, through a window, and scanned byte by
// byte for a run of a block's length whose hash finds a base block with the
// same bytes. Every match is grown backwards and forwards as far as the bytes
// agree, reading the base where the match points. Unmatched stretches become
// literal data. Edits cost at most a block of literal bytes each, so the
// patch stays small for inserts, deletes and moved ranges alike.
//
// Memory is the index (at most kMaxBlocks blocks at half load), the target
// window and one base chunk, whatever the sizes: the block size grows with the
// base instead of the index.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "patchwriter/patch_writer.h"

namespace morrow::patchwriter {

using core::Result;

namespace {

constexpr uint64_t kPrime = 0x100000001b3ull;
constexpr uint32_t kEmpty = UINT32_MAX;
// The most base blocks indexed: the index is twice as many 8-byte slots.
constexpr size_t kMaxBlocks = size_t{1} << 22;
constexpr size_t kMinBlock = 16;
// Literal runs are cut into pieces of this size so that no single operation
// is larger than the format allows, and so that the window need not hold a
// long literal run.
constexpr uint64_t kMaxRun = 1u << 20;
// The target window: a literal run, a block and read-ahead.
constexpr size_t kWindow = 4u << 20;
// Base bytes are read in chunks of this size to index and to grow matches.
constexpr size_t kChunk = 1u << 20;
constexpr size_t kCompareChunk = 64u << 10;

struct Slot {
  uint32_t tag;    // low bits of the mixed hash
  uint32_t block;  // block index, kEmpty when unused
};

uint64_t mix(uint64_t h) { return h * 0x9e3779b97f4a7c15ull; }

size_t blockSizeFor(uint64_t baseSize) {
  size_t block = kMinBlock;
  while (baseSize / block > kMaxBlocks) block *= 2;
  return block;
}

// The base's blocks by hash. Blocks whose hashes carry the same tag are
// indexed once: equal blocks need only one entry, and a rare unequal block
// that shares a tag is merely not found.
class Index {
 public:
  explicit Index(size_t block) : block_(block) {
    pow_ = 1;
    for (size_t i = 1; i < block; i++) pow_ *= kPrime;
  }

  size_t block() const { return block_; }

  Error build(dbcpatch::ReaderAt& base, uint64_t baseSize) {
    uint64_t blocks = baseSize / block_;
    size_t cap = std::bit_ceil(std::max<size_t>(2 * blocks, 16));
    slots_.assign(cap, Slot{0, kEmpty});
    shift_ = 64 - std::countr_zero(cap);
    auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
    for (uint64_t b = 0; b < blocks;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>((blocks - b) * block_, kChunk));
      auto got = base.ReadAt({buf.get(), n}, static_cast<int64_t>(b * block_));
      if (!got) return got.error();
      if (*got != n) return Error::New("the base ended while it was read");
      for (size_t off = 0; off < n; off += block_, b++) insert(hash(buf.get() + off), static_cast<uint32_t>(b));
    }
    return {};
  }

  uint64_t hash(const char* p) const {
    uint64_t h = 0;
    for (size_t i = 0; i < block_; i++) h = h * kPrime + static_cast<unsigned char>(p[i]);
    return h;
  }
  uint64_t roll(uint64_t h, char out, char in) const {
    return (h - pow_ * static_cast<unsigned char>(out)) * kPrime + static_cast<unsigned char>(in);
  }

  // Candidate blocks for a hash, in probe order, through `each` until it
  // answers true; the caller checks the bytes.
  template <class F>
  void candidates(uint64_t h, F&& each) const {
    uint64_t mixed = mix(h);
    uint32_t tag = static_cast<uint32_t>(mixed);
    for (size_t i = mixed >> shift_;; i = (i + 1) & (slots_.size() - 1)) {
      const Slot& s = slots_[i];
      if (s.block == kEmpty) return;
      if (s.tag == tag && each(s.block)) return;
    }
  }

 private:
  void insert(uint64_t h, uint32_t b) {
    uint64_t mixed = mix(h);
    uint32_t tag = static_cast<uint32_t>(mixed);
    for (size_t i = mixed >> shift_;; i = (i + 1) & (slots_.size() - 1)) {
      Slot& s = slots_[i];
      if (s.block == kEmpty) {
        s = {tag, b};
        return;
      }
      if (s.tag == tag) return;
    }
  }

  size_t block_;
  std::vector<Slot> slots_;
  unsigned shift_ = 0;
  uint64_t pow_;
};

// The target, read once, seen through a window that holds [start_, end_).
class Window {
 public:
  explicit Window(dbcpatch::Reader& in) : in_(in), buf_(std::make_unique_for_overwrite<char[]>(kWindow)) {}

  uint64_t end() const { return end_; }
  bool eof() const { return eof_; }
  const char* at(uint64_t pos) const { return buf_.get() + (pos - start_); }

  // Makes [pos, pos + n) readable, or as much of it as the target has,
  // keeping [keep, pos) (keep <= pos, pos + n - keep <= kWindow). Returns
  // how many bytes from pos are readable.
  Result<size_t> need(uint64_t keep, uint64_t pos, size_t n) {
    while (end_ < pos + n && !eof_) {
      if (keep > start_) {
        size_t kept = static_cast<size_t>(end_ - keep);
        std::memmove(buf_.get(), at(keep), kept);
        start_ = keep;
      }
      size_t room = kWindow - static_cast<size_t>(end_ - start_);
      auto got = in_.Read({buf_.get() + (end_ - start_), room});
      if (!got) return core::Fail(got.error());
      if (*got == 0) eof_ = true;
      end_ += *got;
    }
    return static_cast<size_t>(std::min<uint64_t>(n, end_ > pos ? end_ - pos : 0));
  }

 private:
  dbcpatch::Reader& in_;
  std::unique_ptr<char[]> buf_;
  uint64_t start_ = 0, end_ = 0;
  bool eof_ = false;
};

class Differ {
 public:
  Differ(dbcpatch::ReaderAt& base, uint64_t baseSize, dbcpatch::Reader& target, PatchWriter& w)
      : base_(base),
        baseSize_(baseSize),
        win_(target),
        w_(w),
        index_(blockSizeFor(baseSize)),
        chunk_(std::make_unique_for_overwrite<char[]>(kCompareChunk)) {}

  Error run() {
    if (auto err = index_.build(base_, baseSize_)) return err;
    const size_t block = index_.block();
    uint64_t i = 0;  // start of the scanned run
    uint64_t h = 0;
    bool fresh = true;
    for (;;) {
      if (i - lit_ >= kMaxRun) {
        if (auto err = literal(i)) return err;
      }
      if (i + block + 1 > win_.end()) {
        auto n = win_.need(lit_, i, block + 1);
        if (!n) return n.error();
        if (*n < block) break;
      }
      if (fresh) h = index_.hash(win_.at(i));
      fresh = false;
      uint64_t found = UINT64_MAX;
      Error err;
      index_.candidates(h, [&](uint32_t b) {
        auto same = equalToBase(uint64_t{b} * block, win_.at(i), block);
        if (!same) err = same.error();
        if (!same || !*same) return !same.has_value();
        found = b;
        return true;
      });
      if (err) return err;
      if (found == UINT64_MAX) {
        if (i + block >= win_.end()) break;  // the last run of a block's length
        h = index_.roll(h, *win_.at(i), *win_.at(i + block));
        i++;
        continue;
      }
      auto te = match(found * block, i);
      if (!te) return te.error();
      i = *te;
      fresh = true;
    }
    // What is left is shorter than a block and already in the window.
    auto n = win_.need(lit_, lit_, 0);
    if (!n) return n.error();
    if (auto err = literal(win_.end())) return err;
    return w_.end();
  }

 private:
  // Writes the literal bytes [lit_, to), which are in the window.
  Error literal(uint64_t to) {
    while (lit_ < to) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(to - lit_, kMaxRun));
      if (auto err = w_.data({win_.at(lit_), k})) return err;
      lit_ += k;
    }
    return {};
  }

  Result<bool> equalToBase(uint64_t off, const char* p, size_t n) {
    auto got = base_.ReadAt({chunk_.get(), n}, static_cast<int64_t>(off));
    if (!got) return core::Fail(got.error());
    return *got == n && std::memcmp(chunk_.get(), p, n) == 0;
  }

  // Base block at bs equals the target at ts: grows the match both ways,
  // writes the literal before it and the copy, and returns where the target
  // goes on.
  Result<uint64_t> match(uint64_t bs, uint64_t ts) {
    uint64_t be = bs + index_.block(), te = ts + index_.block();
    // Backwards, no further than the pending literal bytes (all in the window).
    while (bs > 0 && ts > lit_) {
      size_t k = static_cast<size_t>(std::min<uint64_t>({kCompareChunk, bs, ts - lit_}));
      auto got = base_.ReadAt({chunk_.get(), k}, static_cast<int64_t>(bs - k));
      if (!got) return core::Fail(got.error());
      if (*got != k) return core::Fail(Error::New("the base ended while it was read"));
      const char* t = win_.at(ts - k);
      size_t same = 0;
      while (same < k && chunk_[k - 1 - same] == t[k - 1 - same]) same++;
      bs -= same, ts -= same;
      if (same < k) break;
    }
    if (auto err = literal(ts)) return core::Fail(err);
    // Forwards, as far as both files agree; nothing before te is needed.
    lit_ = te;
    while (be < baseSize_) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(kCompareChunk, baseSize_ - be));
      auto avail = win_.need(te, te, k);
      if (!avail) return core::Fail(avail.error());
      if (*avail == 0) break;
      k = *avail;
      auto got = base_.ReadAt({chunk_.get(), k}, static_cast<int64_t>(be));
      if (!got) return core::Fail(got.error());
      if (*got != k) return core::Fail(Error::New("the base ended while it was read"));
      const char* t = win_.at(te);
      size_t same = 0;
      while (same < k && chunk_[same] == t[same]) same++;
      be += same, te += same;
      lit_ = te;
      if (same < k) break;
    }
    if (auto err = w_.copy(bs, be - bs)) return core::Fail(err);
    return te;
  }

  dbcpatch::ReaderAt& base_;
  uint64_t baseSize_;
  Window win_;
  PatchWriter& w_;
  Index index_;
  std::unique_ptr<char[]> chunk_;
  uint64_t lit_ = 0;  // start of the literal bytes not yet written
};

}  // namespace

Error diff(dbcpatch::ReaderAt& base, uint64_t baseSize, dbcpatch::Reader& target, PatchWriter& w) {
  return Differ(base, baseSize, target, w).run();
}

Error diff(std::string_view base, std::string_view target, PatchWriter& w) {
  dbcpatch::MemReaderAt b(base);
  dbcpatch::MemReader t(target);
  return diff(b, base.size(), t, w);
}

}  // namespace morrow::patchwriter
