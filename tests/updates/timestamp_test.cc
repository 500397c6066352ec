/*
 * Checks parseTimestamp, formatTimestamp and Timestamp's zero and ordering checks. A parsed
 * Timestamp keeps the instant as UTC seconds from the Unix epoch, a nanosecond fraction, and the
 * offset the text was written with, in seconds. The tests therefore check all three fields.
 * Formatting is checked with and without the fraction and must refuse values that no RFC 3339 text
 * can spell. compare goes by instant alone, while equality also sees the offset.
 */
#include <gtest/gtest.h>

#include "updates/timestamp.h"

namespace morrow::updates {
namespace {

TEST(Timestamp, ParsesRfc3339) {
  // Every offset case names 12:30:00Z. For example, 03:00 at -09:30 is 03:00 plus 9 h 30 min, and
  // -34200 is -(9 × 3600 + 30 × 60). Before the epoch the fraction stays positive:
  // 1969-12-31T23:59:59.999999999Z is seconds -1 plus 999999999 ns. The last case is 23:59:59Z
  // less 86340 s (23 × 3600 + 59 × 60).
  struct Case {
    const char* text;
    int64_t seconds;
    // offset is positive east of UTC: +02:00 gives 7200, and both -00:00 and +00:00 read as 0, the
    // same as Z.
    int32_t nanos, offset;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, 0},
      {"2024-05-01T12:30:00Z", 1714566600, 0, 0},
      {"2024-05-01T14:30:00+02:00", 1714566600, 0, 7200},
      {"2024-05-01T03:00:00-09:30", 1714566600, 0, -34200},
      {"2024-05-01T12:30:00+00:00", 1714566600, 0, 0},
      {"2024-05-01T12:30:00-00:00", 1714566600, 0, 0},
      {"2024-05-01T12:30:00.5Z", 1714566600, 500000000, 0},
      {"2024-05-01T12:30:00.000000001Z", 1714566600, 1, 0},
      {"2024-05-01T12:30:00.1234567891234Z", 1714566600, 123456789, 0},  // past nine digits, dropped
      {"2024-02-29T00:00:00Z", 1709164800, 0, 0},
      {"2000-02-29T00:00:00Z", 951782400, 0, 0},
      {"1969-12-31T23:59:59.999999999Z", -1, 999999999, 0},
      {"0001-01-01T00:00:00Z", kZeroInstant, 0, 0},
      {"0000-01-01T00:00:00Z", -62167219200, 0, 0},
      {"9999-12-31T23:59:59Z", 253402300799, 0, 0},
      {"2024-05-01T23:59:59+23:59", 1714607999 - 86340, 0, 86340},
  };
  for (const auto& c : cases) {
    auto t = parseTimestamp(c.text);
    // ASSERT stops at the first text that fails to parse, because the field checks below would
    // need a value.
    ASSERT_TRUE(t) << c.text << ": " << t.error().Text();
    EXPECT_EQ(t->seconds, c.seconds) << c.text;
    EXPECT_EQ(t->nanos, c.nanos) << c.text;
    EXPECT_EQ(t->offset, c.offset) << c.text;
  }
}

TEST(Timestamp, RefusesOtherTexts) {
  // The refused forms include: a lowercase t or z, a space for T, missing seconds, an empty
  // fraction, a comma as decimal mark, an offset without a colon or minutes, an offset of 24 hours
  // or 60 minutes, hour 24, second 60, surrounding spaces, and a sign before the year. Days that
  // the month or year lacks are refused too, such as 1900-02-29, since 1900 is divisible by 100
  // but not by 400.
  for (const char* text : {
           "", "2024-05-01", "2024-05-01T12:30:00", "2024-05-01t12:30:00Z", "2024-05-01T12:30:00z",
           "2024-05-01 12:30:00Z", "2024-5-01T12:30:00Z", "24-05-01T12:30:00Z", "2024-05-01T12:30Z",
           "2024-05-01T12:30:00.Z", "2024-05-01T12:30:00,5Z", "2024-05-01T12:30:00+0200",
           "2024-05-01T12:30:00+02", "2024-05-01T12:30:00+24:00", "2024-05-01T12:30:00+02:60",
           "2024-05-01T12:30:00 Z", "2024-05-01T12:30:00ZZ", " 2024-05-01T12:30:00Z",
           "2023-02-29T00:00:00Z", "1900-02-29T00:00:00Z", "2024-04-31T00:00:00Z", "2024-00-01T00:00:00Z",
           "2024-13-01T00:00:00Z", "2024-05-00T00:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01T12:60:00Z",
           "2024-05-01T12:30:60Z", "+2024-05-01T12:30:00Z", "2024-05-01T12:30:00UTC",
           "2024-05-01T1a:30:00Z"}) {
    auto t = parseTimestamp(text);
    EXPECT_FALSE(t) << text;
  }
  // Only the month case checks the full message, which quotes the input and names the field that
  // broke.
  auto t = parseTimestamp("2024-13-01T00:00:00Z");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "time \"2024-13-01T00:00:00Z\" is not RFC 3339: month out of range");
}

// With the fraction, trailing zeros are trimmed (.500 → .5, .120 → .12) and no dot is written for
// zero. Offset 0 is written Z, so -00:00 comes back as Z, while +01:00 and -23:59 keep their form.
// Without the fraction, .999999999 still ends at :59, so the fraction is dropped, not rounded.
TEST(Timestamp, Formats) {
  struct Case {
    const char* in;
    const char* withFraction;
    const char* toTheSecond;
  } cases[] = {
      {"2024-05-01T12:30:00Z", "2024-05-01T12:30:00Z", "2024-05-01T12:30:00Z"},
      {"2024-05-01T12:30:00.500Z", "2024-05-01T12:30:00.5Z", "2024-05-01T12:30:00Z"},
      {"2024-05-01T12:30:00.000000001+05:45", "2024-05-01T12:30:00.000000001+05:45", "2024-05-01T12:30:00+05:45"},
      {"2024-05-01T12:30:00.120-00:00", "2024-05-01T12:30:00.12Z", "2024-05-01T12:30:00Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"0000-01-01T00:00:00+01:00", "0000-01-01T00:00:00+01:00", "0000-01-01T00:00:00+01:00"},
      {"9999-12-31T23:59:59.999999999-23:59", "9999-12-31T23:59:59.999999999-23:59", "9999-12-31T23:59:59-23:59"},
      {"1969-12-31T23:59:59.75Z", "1969-12-31T23:59:59.75Z", "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    auto t = parseTimestamp(c.in);
    ASSERT_TRUE(t) << c.in;
    // value_or("?") turns a refused format into a failed comparison instead of dereferencing an
    // empty result.
    EXPECT_EQ(formatTimestamp(*t, true).value_or("?"), c.withFraction);
    EXPECT_EQ(formatTimestamp(*t, false).value_or("?"), c.toTheSecond);
  }
}

// Refusals cover a local year outside 0000–9999, a fraction of 1000000000 ns or more, an offset
// that is not whole minutes or reaches 24 hours, and seconds at either int64 extreme.
TEST(Timestamp, FormatRefusesWhatRfc3339CannotWrite) {
  Timestamp t;
  t.seconds = -62167219201;  // 0000-01-01 less a second, in UTC
  EXPECT_FALSE(formatTimestamp(t, true));
  // The year limit applies to the local date: adding 3600 s moves -62167219201 to 00:59:59 on
  // 0000-01-01.
  t.offset = 3600;  // but in +01:00 it is year 0000
  EXPECT_EQ(formatTimestamp(t, true).value_or("?"), "0000-01-01T00:59:59+01:00");
  t = {};
  t.nanos = 1000000000;
  EXPECT_FALSE(formatTimestamp(t, true));
  t = {};
  // 30 s is not a whole number of minutes, so no ±hh:mm can write it; 86400 lies past the largest
  // offset, +23:59 (86340 s).
  t.offset = 30;
  EXPECT_FALSE(formatTimestamp(t, true));
  t.offset = 86400;
  EXPECT_FALSE(formatTimestamp(t, true));
  t.seconds = INT64_MIN;
  t.offset = 0;
  EXPECT_FALSE(formatTimestamp(t, true));
  t.seconds = INT64_MAX;
  EXPECT_FALSE(formatTimestamp(t, true));
}

TEST(Timestamp, ZeroAndOrder) {
  // isZero looks at the instant, not the fields: 05:00 at +05:00 on 0001-01-01 is the zero
  // instant, while a tenth of a second later is not, and neither is the Unix epoch.
  EXPECT_TRUE(Timestamp{}.isZero());
  EXPECT_TRUE(parseTimestamp("0001-01-01T05:00:00+05:00")->isZero());
  EXPECT_FALSE(parseTimestamp("0001-01-01T00:00:00.1Z")->isZero());
  EXPECT_FALSE(parseTimestamp("1970-01-01T00:00:00Z")->isZero());

  auto a = *parseTimestamp("2024-05-01T12:00:00Z");
  auto b = *parseTimestamp("2024-05-01T14:00:00+02:00");
  auto c = *parseTimestamp("2024-05-01T12:00:00.000000001Z");
  // compare returns -1, 0 or 1 by instant only, so a and b compare equal even though == sees their
  // offsets differ.
  EXPECT_EQ(a.compare(b), 0);  // the same instant...
  EXPECT_NE(a, b);             // ...written differently
  EXPECT_EQ(a.compare(c), -1);
  EXPECT_EQ(c.compare(b), 1);
}

}  // namespace
}  // namespace morrow::updates
