/*
 * Checks the protobuf-style encoding helpers used for tether messages: base-128 varints, field
 * writers, a map writer with sorted keys, and the fields walker that reads length-delimited
 * fields. Each reading failure is checked to carry errProto.
 */
#include "tether/wire.h"

#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tether/bytes.h"

namespace morrow::tether {
namespace {

using testsupport::Bytes;
using testsupport::Cat;

TEST(WireTest, Varints) {
  struct Case {
    uint64_t value;
    std::string bytes;
  };
  // Seven bits per byte, lowest first, with the high bit set while more bytes follow. 300 is
  // 0b100101100, so its low seven bits 0x2C plus 0x80 give 0xAC, and 300 >> 7 = 2 follows.
  const Case cases[] = {
      {0, Bytes({0x00})},
      {1, Bytes({0x01})},
      {127, Bytes({0x7F})},
      {128, Bytes({0x80, 0x01})},
      {300, Bytes({0xAC, 0x02})},
      {uint64_t{1} << 63, Bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01})},
      {UINT64_MAX, Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(appendVarint({}, c.value), c.bytes) << c.value;
    size_t pos = 0;
    auto v = readVarint(c.bytes, pos);
    ASSERT_TRUE(v) << c.value;
    EXPECT_EQ(*v, c.value);
    // readVarint leaves pos just past the bytes it consumed.
    EXPECT_EQ(pos, c.bytes.size());
  }
}

TEST(WireTest, VarintLimits) {
  const std::string nine(9, '\xFF');
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  };
  // Nine bytes hold 63 bits, so only one bit of a tenth byte fits in 64. A tenth byte above 1
  // overflows, and an eleventh byte is refused even when the value would be zero.
  const Case cases[] = {
      {"empty", "", false},
      {"runs past the end", Bytes({0x80}), false},
      {"ten bytes, tenth 0", Cat(nine, Bytes({0x00})), true},
      {"ten bytes, tenth 1", Cat(nine, Bytes({0x01})), true},
      {"ten bytes, tenth 2", Cat(nine, Bytes({0x02})), false},
      {"ten bytes, tenth 0x7F", Cat(nine, Bytes({0x7F})), false},
      {"eleven bytes", Cat(nine, Bytes({0x81, 0x00})), false},
      {"eleven bytes of zero value", Cat(std::string(10, '\x80'), Bytes({0x00})), false},
  };
  for (const auto& c : cases) {
    size_t pos = 0;
    auto v = readVarint(c.bytes, pos);
    EXPECT_EQ(v.has_value(), c.ok) << c.name;
    if (!v) {
      EXPECT_TRUE(v.error().Is(errProto)) << c.name;
    }
  }
}

TEST(WireTest, FieldWriters) {
  // A key is field << 3 | wire type. Field 2 as a varint gives 0x10; field 16 gives 128, itself
  // the two-byte varint 0x80 0x01, and the value 150 encodes as 0x96 0x01.
  EXPECT_EQ(appendVarintField({}, 2, 1), Bytes({0x10, 0x01}));
  EXPECT_EQ(appendVarintField({}, 16, 150), Bytes({0x80, 0x01, 0x96, 0x01}));
  // Length-delimited fields use wire type 2, so field 2 gives 0x12, and a 200-byte value needs the
  // two-byte length 0xC8 0x01.
  EXPECT_EQ(appendField({}, 2, ""), Bytes({0x12, 0x00}));
  EXPECT_EQ(appendField("x", 3, "ab"), Cat("x", Bytes({0x1A, 0x02}), "ab"));
  EXPECT_EQ(appendField({}, 1, std::string(200, 'a')), Cat(Bytes({0x0A, 0xC8, 0x01}), std::string(200, 'a')));
  // Keys ascending by byte value; both parts of an entry always written.
  EXPECT_EQ(appendMap({}, 1, {{"b", "2"}, {"a", ""}, {"\xC3\xA9", "x"}}),
            Cat(Bytes({0x0A, 0x05, 0x0A, 0x01}), "a", Bytes({0x12, 0x00}),
                Bytes({0x0A, 0x06, 0x0A, 0x01}), "b", Bytes({0x12, 0x01}), "2",
                Bytes({0x0A, 0x07, 0x0A, 0x02}), "\xC3\xA9", Bytes({0x12, 0x01}), "x"));
  // An empty map appends nothing, not even the field key.
  EXPECT_EQ(appendMap("x", 4, {}), "x");
}

TEST(WireTest, FieldsWalk) {
  using Seen = std::vector<std::pair<uint64_t, std::string>>;
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    Seen seen;  // the callbacks made, also those before a fault
  };
  // Only length-delimited fields reach the callback: varints are skipped, and any other wire type
  // is a fault. The key 0xFA 0x3E reads as 122 + (62 << 7) = 8058, which is field 1007 with wire
  // type 2.
  const Case cases[] = {
      {"empty", "", true, {}},
      {"one field", Cat(Bytes({0x0A, 0x02}), "hi"), true, {{1, "hi"}}},
      {"empty field", Bytes({0x12, 0x00}), true, {{2, ""}}},
      {"varint fields are dropped", Bytes({0x08, 0x96, 0x01, 0x12, 0x01, 'x', 0x18, 0x00}), true, {{2, "x"}}},
      {"unknown numbers pass through", Cat(Bytes({0xFA, 0x3E, 0x01}), "z"), true, {{1007, "z"}}},
      {"length exactly to the end", Cat(Bytes({0x0A, 0x03}), "abc"), true, {{1, "abc"}}},
      {"length one past the end", Cat(Bytes({0x0A, 0x04}), "abc"), false, {}},
      {"huge length", Cat(Bytes({0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), "a"), false, {}},
      {"fault after a good field", Cat(Bytes({0x0A, 0x01}), "a", Bytes({0x0D, 0, 0, 0, 0})), false, {{1, "a"}}},
      {"wire type 1", Cat(Bytes({0x09}), std::string(8, '\0')), false, {}},
      {"wire type 3", Bytes({0x0B, 0x0C}), false, {}},
      {"wire type 4", Bytes({0x0C}), false, {}},
      {"wire type 5", Bytes({0x0D, 0, 0, 0, 0}), false, {}},
      {"wire type 6", Bytes({0x0E, 0x00}), false, {}},
      {"wire type 7", Bytes({0x0F, 0x00}), false, {}},
      {"key cut short", Bytes({0x8A}), false, {}},
      {"value varint cut short", Bytes({0x08, 0x80}), false, {}},
      {"length varint missing", Bytes({0x0A}), false, {}},
      {"eleven-byte key", Cat(std::string(10, '\x8A'), Bytes({0x00})), false, {}},
      {"eleven-byte value", Cat(Bytes({0x08}), std::string(10, '\xFF'), Bytes({0x01})), false, {}},
  };
  for (const auto& c : cases) {
    Seen seen;
    // seen collects callbacks up to any fault, so the cases check that fields before a fault are
    // still reported.
    auto err = fields(c.body, [&](uint64_t f, std::string_view b) { seen.emplace_back(f, b); });
    EXPECT_EQ(!err, c.ok) << c.name << ": " << err.Text();
    if (err) {
      EXPECT_TRUE(err.Is(errProto)) << c.name;
    }
    EXPECT_EQ(seen, c.seen) << c.name;
  }
  EXPECT_EQ(errProto.Text(), "tether: malformed TetherMessage");
}

}  // namespace
}  // namespace morrow::tether
