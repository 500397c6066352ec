/*
 * Tests patch application: a 92-byte header is read and checked, then a gzip stream of operations
 * (copy a base range, insert data, end) must fill the target exactly. Each case builds a patch
 * with the patchwriter helpers, usually against the 64-byte kBase, runs Apply or ApplyChecked into
 * a writer, and compares the exact error text, whether the error counts as ErrCorrupt, and what
 * reached the output. Apply does not compare digests; ApplyChecked also checks the base's length
 * before writing and the result's SHA-256 afterwards.
 */
#include "dbcpatch/patch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/text.h"
#include "patchwriter/patch_writer.h"

namespace morrow::dbcpatch {
namespace {

using patchwriter::encodeHeader;
using patchwriter::gzip;
using patchwriter::headerFor;
using patchwriter::Ops;
using patchwriter::RawHeader;

// 2^34, the largest size, copy offset and length the format accepts; kMax + 1, shown as
// 17179869185 in messages, is the first value out of range.
constexpr uint64_t kMax = uint64_t{1} << 34;
const std::string kBase = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ+/";
// The literal is 64 characters plus its terminating NUL, so kBase is 64 bytes, the base size the
// headers below expect.
static_assert(sizeof("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ+/") == 65);

// Encodes v with the writer's varint encoder so that raw operation bytes can be built by hand.
std::string varint(uint64_t v) {
  std::string s;
  patchwriter::appendVarint(s, v);
  return s;
}

// A header for kBase and a target of `targetSize` bytes whose digest is that
// of `target` (the expected output; any text when the digest is not used).
RawHeader headerOf(uint64_t targetSize, std::string_view target = {}) {
  // headerFor fills sizes and digests from kBase and target; overriding targetSize afterwards lets
  // a case claim a size that the digest's text does not have.
  RawHeader h = headerFor(kBase, target);
  h.targetSize = targetSize;
  return h;
}

// The header bytes followed by a single gzip member holding ops.
std::string patchOf(uint64_t targetSize, std::string_view ops, std::string_view target = {}) {
  return encodeHeader(headerOf(targetSize, target)) + gzip(ops);
}

// A base that cannot tell its length, so that it must be probed.
class UnsizedBase : public ReaderAt {
 public:
  explicit UnsizedBase(std::string_view data) : mem_(data) {}
  // Reads go straight to the bytes in memory; without a Size override the length checks take the
  // probing path, whose messages differ from the sized ones.
  Result<size_t> ReadAt(std::span<char> buf, int64_t off) override { return mem_.ReadAt(buf, off); }

 private:
  MemReaderAt mem_;
};

// A base of any length whose bytes are all 'z', read from nowhere.
class HugeBase : public ReaderAt {
 public:
  explicit HugeBase(int64_t size) : size_(size) {}
  Result<size_t> ReadAt(std::span<char> buf, int64_t off) override {
    // Offsets at or past the end give 0 bytes; otherwise the count is clipped to what remains, so
    // a read that straddles the end is short. Nothing is stored, so a 16 GiB base costs no memory.
    size_t n = off >= size_ ? 0 : static_cast<size_t>(std::min<int64_t>(buf.size(), size_ - off));
    std::fill_n(buf.data(), n, 'z');
    return n;
  }
  std::optional<int64_t> Size() override { return size_; }

 private:
  int64_t size_;
};

// Records every write; fails once `limit` bytes would be passed.
class RecordingWriter : public Writer {
 public:
  explicit RecordingWriter(size_t limit = SIZE_MAX) : limit_(limit) {}
  Error Write(std::string_view data) override {
    // Comparing with limit_ - out.size() cannot overflow, unlike out.size() + data.size() with the
    // default SIZE_MAX; out never grows past limit_, so the subtraction stays non-negative. A
    // refused write appends nothing.
    if (data.size() > limit_ - out.size()) return failure;
    out.append(data);
    largest = std::max(largest, data.size());
    writes++;
    return {};
  }
  // A sentinel, so a test can check by identity that Apply returns this very error.
  const Error failure = Error::Sentinel("disk full");
  std::string out;
  size_t largest = 0;
  int writes = 0;

 private:
  size_t limit_;
};

// An empty want means success. Otherwise the text must match, and the error must count as
// ErrCorrupt exactly when the text starts with the damaged-patch prefix, so format-version,
// base-length, digest and I/O failures must not be classed as damage.
void expectError(const Error& err, std::string_view want) {
  if (want.empty()) {
    EXPECT_FALSE(err) << err.Text();
    return;
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), want);
  bool damaged = want.starts_with("the patch is damaged: ");
  EXPECT_EQ(err.Is(ErrCorrupt), damaged) << "damaged kind of: " << want;
}

// --- The header ---

TEST(ReadHeader, Fields) {
  // The target "target" is 6 bytes, so TargetSize must read back as 6.
  RawHeader raw = headerFor(kBase, "target");
  std::string patch = encodeHeader(raw) + "rest";
  MemReader r(patch);
  auto h = ReadHeader(r);
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(h->Version, 1u);
  EXPECT_EQ(h->BaseSize, 64);
  EXPECT_EQ(h->BaseSHA256, raw.baseSHA256);
  EXPECT_EQ(h->TargetSize, 6);
  EXPECT_EQ(h->TargetSHA256, raw.targetSHA256);
  EXPECT_EQ(core::Hex({h->TargetSHA256.data(), 32}),
            "34a04005bcaf206eec990bd9637d9fdb6725e0a0c0d4aebf003f17f4c956eb5c");
  // rest is what the reader still holds, so reading the header consumed exactly the header.
  EXPECT_EQ(r.rest(), "rest");
}

TEST(ReadHeader, Table) {
  // Builds a valid header for kBase, applies one change and encodes it, so each case differs from
  // good in one field.
  auto with = [](auto change) {
    RawHeader h = headerFor(kBase, "");
    change(h);
    return encodeHeader(h);
  };
  std::string good = with([](RawHeader&) {});
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;  // "" for success
  } cases[] = {
      {"empty file", "", "the patch is damaged: header: EOF"},
      {"91 bytes", good.substr(0, 91), "the patch is damaged: header: unexpected EOF"},
      {"one byte", "D", "the patch is damaged: header: unexpected EOF"},
      {"another magic", with([](RawHeader& h) { h.magic = "DBCPATCX"; }),
       "the patch is damaged: not a design-cache patch"},
      {"gzip instead", std::string("\x1f\x8b\x08\0", 4) + good.substr(4),
       "the patch is damaged: not a design-cache patch"},
      {"version 2", with([](RawHeader& h) { h.version = 2; }), "patch format 2; this program reads format 1"},
      {"version 0", with([](RawHeader& h) { h.version = 0; }), "patch format 0; this program reads format 1"},
      {"version 2 with bad sizes", with([](RawHeader& h) { h.version = 2, h.baseSize = kMax + 1; }),
       "patch format 2; this program reads format 1"},
      {"lengths at 2^34", with([](RawHeader& h) { h.baseSize = h.targetSize = kMax; }), ""},
      {"base length 2^34+1", with([](RawHeader& h) { h.baseSize = kMax + 1, h.targetSize = 7; }),
       "the patch is damaged: file sizes 17179869185 and 7 are out of range"},
      {"target length 2^34+1", with([](RawHeader& h) { h.baseSize = 5, h.targetSize = kMax + 1; }),
       "the patch is damaged: file sizes 5 and 17179869185 are out of range"},
      {"lengths above 2^63", with([](RawHeader& h) { h.baseSize = h.targetSize = UINT64_MAX; }),
       "the patch is damaged: file sizes 18446744073709551615 and 18446744073709551615 are out of range"},
  };
  // The version is checked before the sizes (version 2 with bad sizes), sizes up to kMax pass, and
  // UINT64_MAX prints unsigned. Only the success case has sizes of kMax, which the loop checks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemReader r(c.bytes);
    auto h = ReadHeader(r);
    expectError(h ? Error() : h.error(), c.want);
    if (c.want.empty() && h) {
      EXPECT_EQ(h->BaseSize, static_cast<int64_t>(kMax));
    }
  }
}

// A reader that hands out one byte per call and counts what it was asked.
class TrickleReader : public Reader {
 public:
  explicit TrickleReader(std::string_view data) : data_(data) {}
  Result<size_t> Read(std::span<char> buf) override {
    // asked is updated before the empty and end checks, so every request counts, even one that
    // returns nothing.
    asked = std::max(asked, pos_ + buf.size());
    if (buf.empty() || pos_ == data_.size()) return size_t{0};
    buf[0] = data_[pos_++];
    return size_t{1};
  }
  size_t pos() const { return pos_; }
  size_t asked = 0;  // the furthest byte that any call could have taken

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

TEST(ReadHeader, NeverReadsAhead) {
  std::string patch = patchOf(0, Ops().end().bytes());
  TrickleReader r(patch);
  auto h = ReadHeader(r);
  ASSERT_TRUE(h) << h.error().Text();
  // Both are 92: the header is 92 bytes and ReadHeader never asked for a byte past it, so the
  // stream can be read on from there.
  EXPECT_EQ(r.pos(), 92u);
  EXPECT_EQ(r.asked, 92u);
}

// --- Operations ---

struct OpsCase {
  const char* name;
  uint64_t targetSize;
  std::string ops;      // uncompressed operations
  std::string wantOut;  // what out holds afterwards
  std::string wantErr;  // "" for success
};

// Runs each case through Apply, which does not compare digests, so wantOut serves only as the
// digest's text. out is compared even on failure to pin down what was written before the error,
// and the header's TargetSize comes back either way.
void runOps(const std::vector<OpsCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string patch = patchOf(c.targetSize, c.ops, c.wantOut);
    MemReaderAt base(kBase);
    MemReader in(patch);
    StringWriter out;
    auto r = Apply(base, in, out);
    expectError(r.err, c.wantErr);
    EXPECT_EQ(out.str(), c.wantOut);
    EXPECT_EQ(r.header.TargetSize, static_cast<int64_t>(c.targetSize));
  }
}

TEST(Apply, Operations) {
  // Bounds are checked before a copy or data run writes anything, so a bad run writes none of
  // itself while earlier output stays ("x", "ab", "0"). Runs of 0 bytes are refused with the fit
  // message. Opcode 0x01 copies, 0x02 inserts data and 0x00 ends; others such as 0x03 and 0xff are
  // unknown. Any byte after the end, even another end, is an error.
  runOps({
      {"empty target", 0, Ops().end().bytes(), "", ""},
      {"whole base", 64, Ops().copy(0, 64).end().bytes(), kBase, ""},
      {"copy ending at the base's end", 4, Ops().copy(60, 4).end().bytes(), "YZ+/", ""},
      {"copies and data", 9, Ops().copy(10, 3).data("--").copy(0, 4).end().bytes(), "abc--0123", ""},
      {"a base range twice", 6, Ops().copy(1, 3).copy(1, 3).end().bytes(), "123123", ""},
      {"copy one byte past the base's end", 5, Ops().copy(60, 5).end().bytes(), "",
       "the patch is damaged: a copy of base bytes [60, 65) is outside the base (64)"},
      {"copy starting at the base's end", 1, Ops().copy(64, 1).end().bytes(), "",
       "the patch is damaged: a copy of base bytes [64, 65) is outside the base (64)"},
      {"copy after good output", 3, Ops().data("x").copy(63, 2).end().bytes(), "x",
       "the patch is damaged: a copy of base bytes [63, 65) is outside the base (64)"},
      {"copy of 0 bytes", 4, Ops().copy(0, 0).end().bytes(), "",
       "the patch is damaged: a copy of 0 bytes at target byte 0 does not fit the target (4)"},
      {"copy past the target's end", 4, Ops().data("ab").copy(0, 3).end().bytes(), "ab",
       "the patch is damaged: a copy of 3 bytes at target byte 2 does not fit the target (4)"},
      {"copy into a full target", 2, Ops().data("ab").copy(0, 1).end().bytes(), "ab",
       "the patch is damaged: a copy of 1 bytes at target byte 2 does not fit the target (2)"},
      {"data of 0 bytes", 4, Ops().data("").end().bytes(), "",
       "the patch is damaged: 0 data bytes at target byte 0 do not fit the target (4)"},
      {"data past the target's end", 3, Ops().copy(0, 1).data("xyz").end().bytes(), "0",
       "the patch is damaged: 3 data bytes at target byte 1 do not fit the target (3)"},
      {"data cut short", 10, Ops().raw("\x02\x0a" "abc").bytes(), "",
       "the patch is damaged: data cut short: unexpected EOF"},
      {"data missing", 10, Ops().raw("\x02\x0a").bytes(), "", "the patch is damaged: data cut short: EOF"},
      {"end too early", 5, Ops().data("abc").end().bytes(), "abc",
       "the patch is damaged: the operations write 3 bytes, the header says 5"},
      {"no end", 3, Ops().data("abc").bytes(), "abc",
       "the patch is damaged: the operations end early at target byte 3: EOF"},
      {"no operations", 0, "", "", "the patch is damaged: the operations end early at target byte 0: EOF"},
      {"one byte after the end", 3, Ops().data("abc").end().end().bytes(), "abc",
       "the patch is damaged: data after the end"},
      {"an operation after the end", 3, Ops().data("abc").end().data("d").bytes(), "abc",
       "the patch is damaged: data after the end"},
      {"unknown operation", 3, Ops().raw("\x03").bytes(), "",
       "the patch is damaged: unknown operation 0x3 at target byte 0"},
      {"unknown operation 0xff", 3, Ops().data("a").raw("\xff").bytes(), "a",
       "the patch is damaged: unknown operation 0xff at target byte 1"},
  });
}

TEST(Apply, Varints) {
  // Ten continuation bytes then 0x01: eleven bytes, one more than any 64-bit varint can take.
  const std::string eleven = std::string(10, '\x80') + "\x01";
  // Nine continuation bytes carry 63 bits, so 0x02 in the tenth byte sets bit 64, past 64 bits,
  // though the length is only ten bytes.
  const std::string tenOverflow = std::string(9, '\x80') + "\x02";
  // This fits in 64 bits, so decoding succeeds and the range check rejects it.
  const std::string tenTop = std::string(9, '\x80') + "\x01";  // 2^63
  // 0x81 gives 1 and continues, eight 0x80 bytes add zeros and 0x00 ends it, so padding a varint
  // to ten bytes is allowed.
  const std::string tenSmall = "\x81" + std::string(8, '\x80') + std::string(1, '\0');  // 1, padded
  // Values up to kMax are decoded and fail at the bounds checks; kMax + 1 fails the range check of
  // its field first. Each message names the field being decoded; a missing varint gives EOF, one
  // cut after a continuation byte gives unexpected EOF.
  runOps({
      // 2^34 passes the varint rule and reaches the bounds checks.
      {"copy offset 2^34", 1, Ops().copy(kMax, 1).end().bytes(), "",
       "the patch is damaged: a copy of base bytes [17179869184, 17179869185) is outside the base (64)"},
      {"copy offset 2^34+1", 1, Ops().copy(kMax + 1, 1).end().bytes(), "",
       "the patch is damaged: copy offset 17179869185 is out of range"},
      {"copy length 2^34", 1, Ops().copy(0, kMax).end().bytes(), "",
       "the patch is damaged: a copy of 17179869184 bytes at target byte 0 does not fit the target (1)"},
      {"copy length 2^34+1", 1, Ops().copy(0, kMax + 1).end().bytes(), "",
       "the patch is damaged: copy length 17179869185 is out of range"},
      {"data length 2^34", 1, Ops().raw("\x02" + varint(kMax)).bytes(), "",
       "the patch is damaged: 17179869184 data bytes at target byte 0 do not fit the target (1)"},
      {"data length 2^34+1", 1, Ops().raw("\x02" + varint(kMax + 1)).bytes(), "",
       "the patch is damaged: data length 17179869185 is out of range"},
      {"copy offset of eleven bytes", 1, Ops().raw("\x01" + eleven + "\x01").bytes(), "",
       "the patch is damaged: copy offset: varint overflows a 64-bit integer"},
      {"copy length of eleven bytes", 1, Ops().raw(std::string("\x01\x00", 2) + eleven).bytes(), "",
       "the patch is damaged: copy length: varint overflows a 64-bit integer"},
      {"data length of eleven bytes", 1, Ops().raw("\x02" + eleven).bytes(), "",
       "the patch is damaged: data length: varint overflows a 64-bit integer"},
      {"ten bytes beyond 64 bits", 1, Ops().raw("\x01" + tenOverflow + "\x01").bytes(), "",
       "the patch is damaged: copy offset: varint overflows a 64-bit integer"},
      {"ten bytes at 2^63", 1, Ops().raw("\x01" + tenTop + "\x01").bytes(), "",
       "the patch is damaged: copy offset 9223372036854775808 is out of range"},
      {"ten bytes for a small value", 1, Ops().raw("\x01" + tenSmall + "\x01").end().bytes(), "1", ""},
      {"copy offset missing", 1, Ops().raw("\x01").bytes(), "", "the patch is damaged: copy offset: EOF"},
      {"copy offset cut", 1, Ops().raw("\x01\x80").bytes(), "",
       "the patch is damaged: copy offset: unexpected EOF"},
      {"copy length missing", 1, Ops().raw("\x01\x05").bytes(), "", "the patch is damaged: copy length: EOF"},
      {"data length cut", 1, Ops().raw("\x02\xff\xff").bytes(), "",
       "the patch is damaged: data length: unexpected EOF"},
  });
}

// A copy that ends exactly at the end of a 16 GiB base, and a target of
// 16 GiB: both lengths are at the limit and accepted.
TEST(Apply, LimitsOfTheFormat) {
  RawHeader h;
  // Both sizes at the limit; the digests are left as RawHeader's defaults, since Apply does not
  // compare them.
  h.baseSize = h.targetSize = kMax;
  // copy(kMax - 2, 2) reads base bytes [kMax - 2, kMax), ending exactly at the base's end.
  std::string patch = encodeHeader(h) + gzip(Ops().copy(kMax - 2, 2).end().bytes());
  HugeBase base(static_cast<int64_t>(kMax));
  MemReader in(patch);
  StringWriter out;
  auto r = Apply(base, in, out);
  // The only error is the short total, 2 of kMax bytes, so both limits were accepted.
  expectError(r.err, "the patch is damaged: the operations write 2 bytes, the header says 17179869184");
  EXPECT_EQ(out.str(), "zz");
}

// --- The compressed stream ---

TEST(Apply, GzipMembers) {
  // 307 bytes: 4 copied, 300 inserted, and copy(10, 3) gives "abc".
  const std::string target = "0123" + std::string(300, 'q') + "abc";
  const std::string ops = Ops().copy(0, 4).data(std::string(300, 'q')).copy(10, 3).end().bytes();
  const std::string head = encodeHeader(headerOf(target.size(), target));
  const std::string whole = gzip(ops);
  // Flips the low bit of the byte fromEnd from the end. The gzip trailer is a CRC-32 then a 4-byte
  // length, so 8 hits the CRC's first byte, 5 its last and 1 the length's last byte.
  auto flip = [](std::string s, size_t fromEnd) {
    s[s.size() - fromEnd] ^= 0x01;
    return s;
  };
  // The first member holds everything but the end operation.
  const std::string front = gzip(ops.substr(0, ops.size() - 1)), endOp = gzip(std::string(1, '\0'));
  struct Case {
    const char* name;
    std::string stream;
    std::string wantOut;
    std::string wantErr;
  } cases[] = {
      {"one member", whole, target, ""},
      {"two members split inside a data run", gzip(ops.substr(0, 100)) + gzip(ops.substr(100)), target, ""},
      {"an empty member between", gzip(ops.substr(0, 7)) + gzip("") + gzip(ops.substr(7)), target, ""},
      {"an empty member after the end", whole + gzip(""), target, ""},
      {"stored blocks", gzip(ops, 0), target, ""},
      {"a second member with data after the end", whole + gzip("x"), target,
       "the patch is damaged: data after the end"},
      {"a second member with a zero byte after the end", whole + gzip(std::string(1, '\0')), target,
       "the patch is damaged: data after the end"},
      {"damaged CRC-32", flip(whole, 8), target, "the patch is damaged: gzip: invalid checksum"},
      {"damaged length", flip(whole, 1), target, "the patch is damaged: gzip: invalid checksum"},
      {"damaged trailer of the first of two members", flip(front, 5) + endOp, target,
       "the patch is damaged: the operations end early at target byte 307: gzip: invalid checksum"},
      {"damaged trailer of the last of two members", front + flip(endOp, 5), target,
       "the patch is damaged: gzip: invalid checksum"},
      {"trailer cut short", whole.substr(0, whole.size() - 1), target, "the patch is damaged: unexpected EOF"},
      {"trailer missing", whole.substr(0, whole.size() - 8), target, "the patch is damaged: unexpected EOF"},
      {"bytes after the last member", whole + "junk", target, "the patch is damaged: gzip: invalid header"},
      {"one zero byte after the last member", whole + std::string(1, '\0'), target,
       "the patch is damaged: unexpected EOF"},
      {"a member header alone after the last member", whole + endOp.substr(0, 10), target,
       "the patch is damaged: unexpected EOF"},
      {"no compressed stream", "", "", "the patch is damaged: EOF"},
      {"not gzip", "not gzip at all", "", "the patch is damaged: gzip: invalid header"},
      {"gzip header cut short", whole.substr(0, 5), "", "the patch is damaged: unexpected EOF"},
      {"reserved gzip flags", whole.substr(0, 3) + "\xe0" + whole.substr(4), "",
       "the patch is damaged: gzip: invalid header"},
      {"reserved block type", whole.substr(0, 10) + "\x07", "",
       "the patch is damaged: the operations end early at target byte 0: gzip: invalid block type"},
  };
  // Members are decoded one after another as one stream, and empty members between or after them
  // are skipped; a member with any byte after the end is an error. Output reaches out before a
  // member's trailer is checked, so a bad checksum still leaves the whole target written. Errors
  // while decoding the next operation carry the target byte reached (307 or 0); errors in a gzip
  // header or at the very start do not.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reserved-flags case sets reserved bits in the flag byte at offset 3; the block-type case
    // puts 0x07 after the first 10 bytes, the fixed gzip header, which starts a final deflate
    // block of the reserved type 3.
    std::string patch = head + c.stream;
    MemReaderAt base(kBase);
    MemReader in(patch);
    StringWriter out;
    // ApplyChecked also compares the digest, so the good cases prove the joined members give the
    // exact target.
    auto r = ApplyChecked(base, in, out);
    expectError(r.err, c.wantErr);
    EXPECT_EQ(out.str(), c.wantOut);
  }
}

// A stream cut inside compressed data ends the operation that needed it.
TEST(Apply, CompressedDataCutShort) {
  std::string literal(1000, '\0');
  std::mt19937 rng(7);
  for (char& ch : literal) ch = static_cast<char>(rng());
  // Level 0 stores the 1000 random bytes uncompressed, so cutting the stream at 500 ends inside
  // the literal itself.
  std::string stream = gzip(Ops().data(literal).end().bytes(), 0);
  std::string patch = encodeHeader(headerOf(1000, literal)) + stream.substr(0, 500);
  MemReaderAt base(kBase);
  MemReader in(patch);
  StringWriter out;
  auto r = Apply(base, in, out);
  expectError(r.err, "the patch is damaged: data cut short: unexpected EOF");
  // The 1000-byte run is read in full before being written, so none of it reaches out.
  EXPECT_EQ(out.str(), "");
}

// --- The base ---

TEST(Apply, BaseLength) {
  // The operations would write at once; a wrong base must stop them first.
  const std::string ops = Ops().data("x").copy(0, 3).end().bytes();
  struct Case {
    const char* name;
    std::string base;
    bool sized;  // the base tells its length
    std::string wantErr;
  } cases[] = {
      {"right length", kBase, true, ""},
      {"one byte longer", kBase + "!", true, "the base is 65 bytes; this patch is for a base of 64"},
      {"one byte shorter", kBase.substr(0, 63), true, "the base is 63 bytes; this patch is for a base of 64"},
      {"empty", "", true, "the base is 0 bytes; this patch is for a base of 64"},
      {"probed, right length", kBase, false, ""},
      {"probed, one byte longer", kBase + "!", false, "the base is longer than the 64 bytes this patch is for"},
      {"probed, one byte shorter", kBase.substr(0, 63), false,
       "the base is shorter than the 64 bytes this patch is for: EOF"},
      {"probed, empty", "", false, "the base is shorter than the 64 bytes this patch is for: EOF"},
  };
  // The same 4-byte patch, "x" then copy(0, 3), runs against each base as a sized MemReaderAt or
  // an UnsizedBase. A sized base is compared with the header's 64 at once; a probed one reports
  // EOF when shorter and plain "longer" when bytes exist past 64.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string patch = patchOf(4, ops, "x012");
    MemReaderAt sized(c.base);
    UnsizedBase unsized(c.base);
    ReaderAt& base = c.sized ? static_cast<ReaderAt&>(sized) : unsized;
    MemReader in(patch);
    RecordingWriter out;
    auto r = ApplyChecked(base, in, out);
    expectError(r.err, c.wantErr);
    EXPECT_EQ(r.header.BaseSize, 64);  // the header comes back with the error
    if (c.wantErr.empty()) {
      EXPECT_EQ(out.out, "x012");
    } else {
      // No writes at all: the length check runs before the first operation.
      EXPECT_EQ(out.writes, 0);
    }
  }
}

TEST(Apply, EmptyBaseProbed) {
  // With a header base size of 0, an empty probed base passes and a single byte makes it too long.
  for (std::string base : {"", "!"}) {
    SCOPED_TRACE(base);
    RawHeader h = headerFor("", "ab");
    std::string patch = encodeHeader(h) + gzip(Ops().data("ab").end().bytes());
    UnsizedBase b(base);
    MemReader in(patch);
    StringWriter out;
    auto r = ApplyChecked(b, in, out);
    expectError(r.err, base.empty() ? "" : "the base is longer than the 0 bytes this patch is for");
  }
}

// A base that fails (or ends) at and after a given offset.
class FailingBase : public ReaderAt {
 public:
  FailingBase(std::string_view data, int64_t from, Error err) : mem_(data), from_(from), err_(err) {}
  Result<size_t> ReadAt(std::span<char> buf, int64_t off) override {
    // A read that would reach from_ or beyond either fails with err_ or, when err_ is empty,
    // returns only the bytes before from_ (none once off is past it), so the base reads shorter
    // than it is.
    if (off + static_cast<int64_t>(buf.size()) > from_) {
      if (err_) return core::Fail(err_);
      return mem_.ReadAt(buf.first(static_cast<size_t>(std::max<int64_t>(from_ - off, 0))), off);
    }
    return mem_.ReadAt(buf, off);
  }
  // Size still reports the full length, so length checks pass and the fault shows only when that
  // range is read.
  std::optional<int64_t> Size() override { return mem_.Size(); }

 private:
  MemReaderAt mem_;
  int64_t from_;
  Error err_;
};

TEST(Apply, BaseReadFailures) {
  // A 3 MiB base copied whole; the fault starts 5 bytes into the second MiB.
  std::string big(3 << 20, 'b');
  const Error ioErr = Error::New("read base.dat: input/output error");
  struct Case {
    const char* name;
    Error err;  // empty: the base just ends early
    std::string want;
  } cases[] = {
      {"read error", ioErr, "reading the base at 1048576: read base.dat: input/output error"},
      {"base shrank", Error(), "reading the base at 1048576: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHeader h = headerFor(big, big);
    std::string patch = encodeHeader(h) + gzip(Ops().copy(0, big.size()).end().bytes());
    FailingBase base(big, (1 << 20) + 5, c.err);
    MemReader in(patch);
    RecordingWriter out;
    auto r = Apply(base, in, out);
    expectError(r.err, c.want);
    // The copy moves in 1 MiB chunks: the first is written, the second, starting at 1048576,
    // fails, and its offset appears in the message. A short read is reported as EOF.
    EXPECT_EQ(out.out.size(), 1u << 20);
  }
}

// --- The output ---

TEST(Apply, WriteFailureReturnedUnchanged) {
  std::string target = kBase + std::string(100, '-') + kBase;
  // 228 bytes: copy 64, data 100, copy 64.
  std::string patch = patchOf(target.size(), Ops().copy(0, 64).data(std::string(100, '-')).copy(0, 64).end().bytes(),
                              target);
  // Limits of 0, 64, 100 and 164 make the first, second, second and third write fail; with 100,
  // the 64 copied bytes fit but the 100 data bytes do not.
  for (size_t limit : {0, 64, 100, 164}) {
    SCOPED_TRACE(limit);
    MemReaderAt base(kBase);
    MemReader in(patch);
    RecordingWriter out(limit);
    auto r = Apply(base, in, out);
    EXPECT_EQ(r.err.Text(), "disk full");
    EXPECT_TRUE(r.err.Is(out.failure));
    EXPECT_FALSE(r.err.Is(ErrCorrupt));
    // The writer's error comes back as is, not marked ErrCorrupt, and out holds a prefix of the
    // target.
    EXPECT_EQ(out.out, target.substr(0, out.out.size()));
  }
}

TEST(Apply, LargeRunsMoveInChunksOfOneMiB) {
  std::string base(3 << 20, '\0');
  std::mt19937 rng(1);
  for (char& ch : base) ch = static_cast<char>(rng());
  std::string literal = base.substr(100, (5 << 20) / 2);
  std::reverse(literal.begin(), literal.end());
  std::string target = base.substr(7, (5 << 20) / 2) + literal;
  RawHeader h = headerFor(base, target);
  // A 2.5 MiB copy, then 2.5 MiB of reversed base bytes as data, compressed at level 1.
  std::string patch = encodeHeader(h) + gzip(Ops().copy(7, (5 << 20) / 2).data(literal).end().bytes(), 1);
  MemReaderAt b(base);
  MemReader in(patch);
  RecordingWriter out;
  auto r = ApplyChecked(b, in, out);
  expectError(r.err, "");
  EXPECT_TRUE(out.out == target);
  EXPECT_EQ(out.largest, 1u << 20);
  // Each 2.5 MiB run goes out as 1 + 1 + 0.5 MiB, so 3 writes per run and 6 in all, none above 1
  // MiB.
  EXPECT_EQ(out.writes, 6);
}

// --- The checked result ---

TEST(ApplyChecked, DigestMismatchFailsOnlyThere) {
  std::string target = "0123abc";
  RawHeader h = headerFor(kBase, "0123abd");  // right length, other bytes
  std::string patch = encodeHeader(h) + gzip(Ops().copy(0, 4).data("abc").end().bytes());
  {
    MemReaderAt base(kBase);
    MemReader in(patch);
    StringWriter out;
    // Apply alone accepts the wrong digest and writes the full target.
    auto r = Apply(base, in, out);
    expectError(r.err, "");
    EXPECT_EQ(out.str(), target);
  }
  MemReaderAt base(kBase);
  MemReader in(patch);
  StringWriter out;
  auto r = ApplyChecked(base, in, out);
  // The message gives the digest of what was written, then the one in the header.
  expectError(r.err, "the result's SHA-256 is " + core::Hex({patchwriter::sha256(target).data(), 32}) +
                         ", the patch's target is " + core::Hex({h.targetSHA256.data(), 32}));
  EXPECT_EQ(out.str(), target);  // the whole output was written first
  EXPECT_EQ(r.header.TargetSize, 7);
}

TEST(ApplyChecked, EmptyTarget) {
  std::string patch = encodeHeader(headerFor(kBase, "")) + gzip(Ops().end().bytes());
  MemReaderAt base(kBase);
  MemReader in(patch);
  StringWriter out;
  // A patch with only the end operation for a 0-byte target is valid.
  auto r = ApplyChecked(base, in, out);
  expectError(r.err, "");
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(core::Hex({r.header.TargetSHA256.data(), 32}),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ApplyChecked, HeaderErrorsGiveAZeroHeader) {
  RawHeader h = headerFor(kBase, "");
  h.version = 2;
  std::string patch = encodeHeader(h) + gzip(Ops().end().bytes());
  MemReaderAt base(kBase);
  MemReader in(patch);
  StringWriter out;
  auto r = ApplyChecked(base, in, out);
  expectError(r.err, "patch format 2; this program reads format 1");
  // When the header itself is refused, the result's header is entirely default-valued rather than
  // partly read.
  EXPECT_EQ(r.header, Header{});
}

// Patches read through a trickle of one byte per call decode the same way.
TEST(Apply, SourceThatReturnsOneByteAtATime) {
  std::string target = "abc" + kBase.substr(5, 20) + std::string(5000, 'r');
  std::string ops = Ops().data("abc").copy(5, 20).data(std::string(5000, 'r')).end().bytes();
  // Two gzip members split at byte 40 of the operations, read one byte per call, must still give
  // the exact target.
  std::string patch = encodeHeader(headerOf(target.size(), target)) + gzip(ops.substr(0, 40)) + gzip(ops.substr(40));
  MemReaderAt base(kBase);
  TrickleReader in(patch);
  StringWriter out;
  auto r = ApplyChecked(base, in, out);
  expectError(r.err, "");
  EXPECT_EQ(out.str(), target);
}

}  // namespace
}  // namespace morrow::dbcpatch
