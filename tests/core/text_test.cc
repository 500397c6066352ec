/*
 * Checks the text helpers: Quote escapes what cannot be shown as is, NeedsQuoting decides when a
 * log value needs quotes, ValidUTF8 replaces bad bytes with U+FFFD, and the hex, base64, trimming,
 * case-folding, host:port and random-byte helpers format, decode or reject input as shown.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace morrow::core {
namespace {

TEST(Text, QuoteFollowsGoRules) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xc3", R"("\xc3")"},                 // cut sequence
      {"\xc0\x80", R"("\xc0\x80")"},         // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"}, // surrogate
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"\xc2\xa0", R"("\u00a0")"},             // no-break space
      {"\xc2\x85", R"("\u0085")"},             // C1 control
      {"\xe2\x80\x8b", R"("\u200b")"},         // zero-width space
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(Text, NeedsQuoting) {
  // Empty text, spaces, '=', quotes, newlines, invalid UTF-8 and non-printing characters need
  // quotes; a URL without '=', brackets, accented letters and a signed decimal do not.
  for (std::string s : {"", "a b", "a=b", "a\"b", "a\nb", "\xff", "\xc2\xa0"}) {
    EXPECT_TRUE(NeedsQuoting(s)) << Quote(s);
  }
  for (std::string s : {"abc", "http://127.0.0.1:80/?k", "[a]", "caf\xc3\xa9", "-1.5"}) {
    EXPECT_FALSE(NeedsQuoting(s)) << Quote(s);
  }
}

TEST(Text, ValidUTF8ReplacesEachInvalidByte) {
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {r, r},                                      // already a replacement character
      {std::string("a\x00b", 3), std::string("a\x00b", 3)},
      {"caf\xe9.dbc", "caf" + r + ".dbc"},          // Latin-1
      {"\xff\xfe", r + r},
      {"\xc3", r},                                  // cut sequence
      {"\xe2\x82", r + r},                          // cut three-byte sequence: each byte
      {"\xe2\x82x", r + r + "x"},
      {"\xc0\x80", r + r},                          // overlong
      {"\xed\xa0\x80", r + r + r},                  // surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},          // past U+10FFFF
  };
  // Each byte of a bad sequence gets its own U+FFFD, so a cut three-byte sequence gives two and a
  // value past U+10FFFF gives four; NUL and an existing U+FFFD are kept.
  for (const auto& c : cases) EXPECT_EQ(ValidUTF8(c.in), c.want) << Quote(c.in);
}

TEST(Text, Hex) {
  // Hex writes lowercase; Unhex takes either case and fails on an odd length or a non-hex digit.
  EXPECT_EQ(Hex(std::string("\x00\x0f\xf0\xff", 4)), "000ff0ff");
  EXPECT_EQ(*Unhex("000FF0ff"), std::string("\x00\x0f\xf0\xff", 4));
  EXPECT_FALSE(Unhex("abc"));
  EXPECT_FALSE(Unhex("zz"));
}

TEST(Text, Base64) {
  struct Case {
    std::string raw, std, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff\xfe", "+//+", "-__-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64(c.raw), c.std);
    // Standard base64 pads with '=', while the URL form uses '-' and '_' and no padding.
    EXPECT_EQ(Base64URL(c.raw), c.url);
    EXPECT_EQ(*Unbase64(c.std), c.raw);
    EXPECT_EQ(*Unbase64URL(c.url), c.raw);
  }
  // The standard decoder skips CR and LF between groups.
  EXPECT_EQ(*Unbase64("Zm9v\r\nZg=="), "foof");
  // Rejected: missing or extra padding, leftover bits that are not zero (Zh==), a character
  // outside the alphabet, URL characters and data after padding.
  for (std::string bad : {"Zg", "Zg=", "Z===", "Zm9v=", "Zh==", "Zm9v!", "-__-", "Zg==Zg=="}) {
    EXPECT_FALSE(Unbase64(bad)) << bad;
  }
  // The URL decoder refuses padding, '+' and '/', a lone leftover character and nonzero leftover
  // bits.
  for (std::string bad : {"Zg==", "+//+", "Z", "Zh"}) {
    EXPECT_FALSE(Unbase64URL(bad)) << bad;
  }
}

TEST(Text, TrimAndFold) {
  EXPECT_EQ(TrimSpace(" \t\r\nx y\r\n"), "x y");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_TRUE(EqualFold("Discovery", "dISCOVERY"));
  EXPECT_FALSE(EqualFold("discover", "discovery"));
}

TEST(Text, JoinHostPort) {
  EXPECT_EQ(JoinHostPort("127.0.0.1", 5000), "127.0.0.1:5000");
  // An IPv6 host is bracketed so its colons stay apart from the port.
  EXPECT_EQ(JoinHostPort("::1", 5000), "[::1]:5000");
  EXPECT_EQ(JoinHostPort("localhost", 0), "localhost:0");
}

TEST(Text, RandomBytes) {
  EXPECT_EQ(RandomBytes(24).size(), 24u);
  EXPECT_NE(RandomBytes(16), RandomBytes(16));
}

}  // namespace
}  // namespace morrow::core
