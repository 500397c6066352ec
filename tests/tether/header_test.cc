/*
 * Tests the fixed 40-byte tether header. Append and ParseHeader are checked against a hand-written
 * byte table, and the signed fields against their extremes. ParseHeader's refusals of short or
 * wrong-magic datagrams are covered, as is its rule that the payload is every byte after the
 * header whatever DataLength says. AppendString and Strings are tested for four-byte
 * length-prefixed items.
 */
#include "tether/header.h"

#include <gtest/gtest.h>

#include "tether/bytes.h"

namespace morrow::tether {
namespace {

using testsupport::Bytes;
using testsupport::Cat;

// A header with a distinct value in every field, and its 40 bytes.
Header sampleHeader() {
  Header h;
  h.Version = 0x07;
  h.MsgID = 0x01;
  h.SessionID = 0xDEADBEEF;
  h.WindowSize = 0x00000080;
  h.Fragment = 0x0102;
  h.DataLength = 0x0304;
  h.Sequence = -1;
  h.NextExpected = 0x0102030405060708;
  h.TimestampMsec = 1700000000123;  // 0x18BCFE5687B
  return h;
}

// Multi-byte fields are big-endian (0xDEADBEEF is DE AD BE EF). 2+1+1+4+4+2+2+8+8+8 gives the 40
// bytes.
const std::string kSampleBytes = Bytes({
    0xA5, 0x5A,                                      // magic
    0x07,                                            // Version
    0x01,                                            // MsgID
    0xDE, 0xAD, 0xBE, 0xEF,                          // SessionID
    0x00, 0x00, 0x00, 0x80,                          // WindowSize
    0x01, 0x02,                                      // Fragment
    0x03, 0x04,                                      // DataLength
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // Sequence -1
    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // NextExpected
    0x00, 0x00, 0x01, 0x8B, 0xCF, 0xE5, 0x68, 0x7B,  // TimestampMsec
});

TEST(HeaderTest, AppendWritesTheLayout) {
  // With an empty destination and payload, the output is exactly the header.
  EXPECT_EQ(sampleHeader().Append({}, {}), kSampleBytes);
  // The destination's bytes stay in front; the payload follows unchanged,
  // and DataLength is written as given, not computed.
  EXPECT_EQ(sampleHeader().Append("xy", "payload"), Cat("xy", kSampleBytes, "payload"));
}

TEST(HeaderTest, ParseReadsTheLayout) {
  auto d = ParseHeader(kSampleBytes);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->header, sampleHeader());
  // A datagram of exactly 40 bytes parses with an empty payload.
  EXPECT_EQ(d->payload, "");
}

TEST(HeaderTest, SignedFieldsRoundTrip) {
  // The extremes check that converting between signed values and their bytes loses nothing, with
  // -1 as all 0xFF bytes.
  for (int64_t v : {INT64_MIN, int64_t{-2}, int64_t{-1}, int64_t{0}, int64_t{1}, INT64_MAX}) {
    Header h;
    h.Sequence = v;
    h.NextExpected = v;
    h.TimestampMsec = v;
    auto d = ParseHeader(h.Append({}, {}));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->header, h) << v;
  }
}

TEST(HeaderTest, ParseRefusals) {
  // Correct magic but one byte short of a header.
  const std::string magic39 = Cat(Bytes({0xA5, 0x5A}), std::string(37, '\0'));
  struct Case {
    const char* name;
    std::string datagram;
    core::Error want;
  };
  const Case cases[] = {
      {"empty", "", ErrShort},
      {"39 bytes with the magic", magic39, ErrShort},
      {"39 bytes without the magic (length is tested first)", std::string(39, 'x'), ErrShort},
      {"reversed magic", Cat(Bytes({0x5A, 0xA5}), std::string(38, '\0')), ErrMagic},
      {"first magic byte only", Cat(Bytes({0xA5, 0x00}), std::string(38, '\0')), ErrMagic},
      {"second magic byte only", Cat(Bytes({0x00, 0x5A}), std::string(38, '\0')), ErrMagic},
  };
  for (const auto& c : cases) {
    auto d = ParseHeader(c.datagram);
    ASSERT_FALSE(d) << c.name;
    // Is matches the error's identity; Text is printed only to explain a failure.
    EXPECT_TRUE(d.error().Is(c.want)) << c.name << ": " << d.error().Text();
  }
  EXPECT_EQ(ErrShort.Text(), "tether: datagram shorter than a header");
  EXPECT_EQ(ErrMagic.Text(), "tether: not a tether datagram");
}

TEST(HeaderTest, PayloadIsEverythingAfterTheHeader) {
  struct Case {
    const char* name;
    uint16_t dataLength;
    std::string payload;
  };
  const Case cases[] = {
      {"exactly 40 bytes", 0, ""},
      {"length stated right", 3, "abc"},
      {"length stated too small", 1, "abcdef"},
      {"length stated too large", 0xFFFF, "ab"},
      {"length stated for an empty payload", 9, ""},
  };
  for (const auto& c : cases) {
    Header h;
    h.DataLength = c.dataLength;
    // Append writes DataLength as given, so these datagrams carry lengths that disagree with their
    // payloads.
    const std::string datagram = h.Append({}, c.payload);
    auto d = ParseHeader(datagram);
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(d->payload, c.payload) << c.name;
    // DataLength survives the parse unchanged but is never checked against the payload, even at
    // 0xFFFF with two bytes.
    EXPECT_EQ(d->header.DataLength, c.dataLength) << c.name;
  }
}

TEST(HeaderTest, AppendString) {
  // Each item is a four-byte big-endian length, then its bytes: 300 is 0x0000012C, written 0, 0,
  // 1, 0x2C.
  EXPECT_EQ(AppendString({}, ""), Bytes({0, 0, 0, 0}));
  EXPECT_EQ(AppendString("x", "abc"), Cat("x", Bytes({0, 0, 0, 3}), "abc"));
  EXPECT_EQ(AppendString({}, std::string(300, 'z')), Cat(Bytes({0, 0, 1, 0x2C}), std::string(300, 'z')));
}

TEST(HeaderTest, Strings) {
  using List = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string payload;
    List want;
  };
  // Strings keeps whole items and stops at the first length that runs past the end. It also
  // ignores fewer than four stray bytes, so a cut or overlong item adds nothing.
  const Case cases[] = {
      {"empty", "", {}},
      {"three bytes", Bytes({0, 0, 0}), {}},
      {"length 5, three bytes follow", Cat(Bytes({0, 0, 0, 5}), "abc"), {}},
      {"one empty item", Bytes({0, 0, 0, 0}), {""}},
      {"two items", Cat(AppendString({}, "game"), AppendString({}, "1.2.3")), {"game", "1.2.3"}},
      {"whole item, then a cut one", Cat(AppendString({}, "a"), Bytes({0, 0, 0, 9}), "bc"), {"a"}},
      {"whole item, then stray bytes", Cat(AppendString({}, "a"), Bytes({0, 0})), {"a"}},
      {"length that is all ones", Cat(Bytes({0xFF, 0xFF, 0xFF, 0xFF}), "abcd"), {}},
      {"binary item", AppendString({}, Bytes({0, 0xFF, 0x80})), {Bytes({0, 0xFF, 0x80})}},
  };
  for (const auto& c : cases) EXPECT_EQ(Strings(c.payload), c.want) << c.name;
}

}  // namespace
}  // namespace morrow::tether
