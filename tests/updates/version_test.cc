/*
 * Tests version parsing, the three-way comparison of versions and the Newer check built on them,
 * each as a table of inputs and expected results.
 */
#include <gtest/gtest.h>

#include "updates/version.h"

namespace morrow::updates {
namespace {

// Accepted texts may have surrounding white space (Unicode white space too), one lowercase "v" in
// front and a label after "-" or "+", which is dropped, even when empty as in "2.0.1-". Rejected
// are leading zeros, other than three parts, signs, and any part above 9223372036854775807
// (INT64_MAX), so one more overflows to nullopt.
TEST(ParseVersion, Texts) {
  struct Case {
    const char* text;
    std::optional<Version> want;
  } cases[] = {
      {"2.0.1", Version{2, 0, 1}},
      {"v2.0.1", Version{2, 0, 1}},
      {"  2.0.1\n", Version{2, 0, 1}},
      {"\xc2\xa0" "2.0.1\xe3\x80\x80", Version{2, 0, 1}},  // Unicode white space
      {"2.0.1-rc.1+7", Version{2, 0, 1}},
      {"2.0.1+build.7", Version{2, 0, 1}},
      {"2.0.1-", Version{2, 0, 1}},
      {"0.0.0", Version{0, 0, 0}},
      {"10.20.30", Version{10, 20, 30}},
      {"9223372036854775807.0.0", Version{INT64_MAX, 0, 0}},
      {"9223372036854775808.0.0", std::nullopt},
      {"2.0", std::nullopt},
      {"2.0.1.0", std::nullopt},
      {"02.0.1", std::nullopt},
      {"2.01.0", std::nullopt},
      {"2.0.00", std::nullopt},
      {"V2.0.1", std::nullopt},
      {"vv2.0.1", std::nullopt},
      {" v 2.0.1", std::nullopt},
      {"2..1", std::nullopt},
      {"2.0.", std::nullopt},
      {".2.0", std::nullopt},
      {"2.0.x", std::nullopt},
      {"2.0. 1", std::nullopt},
      {"2.0.-1", std::nullopt},
      {"-2.0.1", std::nullopt},
      {"+2.0.1", std::nullopt},
      {"", std::nullopt},
      {"dev", std::nullopt},
      {"2.0.1\xef\xbc\x91", std::nullopt},  // a full-width digit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseVersion(c.text), c.want) << c.text;
  }
}

// Compare gives -1, 0 or 1, and the major part decides before the minor and patch, as the
// INT64_MAX case shows against the largest lower parts.
TEST(Version, Compare) {
  struct Case {
    Version a, b;
    int want;
  } cases[] = {
      {{2, 0, 1}, {2, 0, 1}, 0},  {{2, 0, 2}, {2, 0, 1}, 1},   {{2, 0, 1}, {2, 0, 2}, -1},
      {{2, 1, 0}, {2, 0, 9}, 1},  {{1, 9, 9}, {2, 0, 0}, -1},  {{3, 0, 0}, {2, 99, 99}, 1},
      {{0, 0, 0}, {0, 0, 1}, -1}, {{INT64_MAX, 0, 0}, {0, INT64_MAX, INT64_MAX}, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.Compare(c.b), c.want);
    // Checks antisymmetry: swapping the operands negates the result.
    EXPECT_EQ(c.b.Compare(c.a), -c.want);
  }
}

// Newer is true only when both texts parse and the candidate is strictly greater; an unparsable
// current version such as "dev" or "" never counts as older, and labels are ignored, so "2.0.1"
// and "2.0.1-beta" compare equal.
TEST(Newer, Texts) {
  struct Case {
    const char* candidate;
    const char* current;
    bool want;
  } cases[] = {
      {"2.1.0", "2.0.9", true},
      {"2.0.10", "2.0.9", true},
      {"10.0.0", "9.99.99", true},
      {"2.0.1", "2.0.1", false},
      {"2.0.0", "2.0.1", false},
      {"2.0.1", "2.0.1-beta", false},  // labels play no part
      {"2.0.1-beta", "2.0.1", false},
      {"v2.0.2", "2.0.1", true},
      {"2.0.2", "dev", false},  // a development build
      {"2.0.2", "", false},
      {"garbage", "2.0.1", false},
      {"2.1", "2.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Newer(c.candidate, c.current), c.want) << c.candidate << " vs " << c.current;
  }
}

}  // namespace
}  // namespace morrow::updates
