// The publisher's differ: whatever the edits, its patch rebuilds the target
// exactly and stays small when the target mostly repeats the base.
#include "patchwriter/patch_writer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "dbcpatch/patch.h"

namespace morrow::patchwriter {
namespace {

// Each byte is the low 8 bits of one 32-bit draw, and the generator is seeded by the caller, so
// every run sees the same bytes.
std::string randomBytes(size_t n, std::mt19937& rng) {
  std::string s(n, '\0');
  for (char& ch : s) ch = static_cast<char>(rng());
  return s;
}

// The writer is driven in its required order: header, then the diff's operations, then finish.
// Each step returns a falsy value on success. A failed step is only recorded, so the caller still
// gets the bytes to check.
std::string makeDiffPatch(std::string_view base, std::string_view target) {
  dbcpatch::StringWriter out;
  PatchWriter w(out);
  EXPECT_FALSE(w.header(headerFor(base, target)));
  EXPECT_FALSE(diff(base, target, w));
  EXPECT_FALSE(w.finish());
  return out.str();
}

TEST(Diff, RebuildsTheTarget) {
  std::mt19937 rng(11);
  std::string base = randomBytes(400000, rng);
  std::string zeros(5000, '\0');
  // Inserts, a delete, a moved range, a changed byte, a repeated range.
  std::string edited = base.substr(0, 1000) + randomBytes(300, rng) + base.substr(1000, 50000) +
                       base.substr(300000, 20000) + base.substr(51000, 100000) + base.substr(160000, 100000) +
                       zeros + base.substr(0, 3000) + base.substr(320000);
  // Index 200000 falls in the range copied from base offset 160000, which starts at 171300 in the
  // edited string. So the flipped bit is base byte 188700, and the differ must break a long match
  // there.
  edited[200000] ^= 0x40;
  struct Case {
    const char* name;
    std::string base, target;
    size_t maxPatch;  // bytes
  } cases[] = {
      {"scattered edits", base, edited, 12000},
      {"same file", base, base, 200},
      {"empty target", base, "", 150},
      {"empty base", "", "some new bytes", 200},
      {"both empty", "", "", 150},
      {"target shorter than a block", base, "abc", 200},
      {"base shorter than a block", "abc", "xxabcxx", 200},
  };
  // Each case must stay under its size bound and, applied to its base by the checked apply,
  // rebuild the target exactly.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string patch = makeDiffPatch(c.base, c.target);
    EXPECT_LE(patch.size(), c.maxPatch);
    dbcpatch::MemReaderAt b(c.base);
    dbcpatch::MemReader in(patch);
    dbcpatch::StringWriter out;
    auto r = dbcpatch::ApplyChecked(b, in, out);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_TRUE(out.str() == c.target);
  }
}

TEST(PatchWriter, StreamsWhatOpsBuild) {
  // The streaming writer and the in-memory one make the same operations.
  std::string base = "0123456789";
  // Only "789" and "01" come from the base, so the patch is two copies around one 70000-byte
  // literal.
  std::string target = "789" + std::string(70000, 'x') + "01";
  RawHeader h = headerFor(base, target);
  dbcpatch::StringWriter out;
  PatchWriter w(out, 9);
  ASSERT_FALSE(w.header(h));
  ASSERT_FALSE(w.copy(7, 3));
  ASSERT_FALSE(w.data(std::string(70000, 'x')));
  ASSERT_FALSE(w.copy(0, 2));
  ASSERT_FALSE(w.end());
  ASSERT_FALSE(w.finish());
  std::string streamed = out.str();
  std::string built = makePatch(h, Ops().copy(7, 3).data(std::string(70000, 'x')).copy(0, 2).end().bytes());
  // Applies both patches the same way, so a difference between the two writers shows up as a wrong
  // rebuild.
  for (const std::string& patch : {streamed, built}) {
    dbcpatch::MemReaderAt b(base);
    dbcpatch::MemReader in(patch);
    dbcpatch::StringWriter got;
    auto r = dbcpatch::ApplyChecked(b, in, got);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_TRUE(got.str() == target);
  }
}

}  // namespace
}  // namespace morrow::patchwriter
