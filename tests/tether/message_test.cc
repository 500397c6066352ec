/*
 * Tests Message, a map of tags plus a data string and data bytes in protobuf wire format, and
 * SessionReply. Marshal must give exact bytes, with fields in number order and map entries in
 * unsigned byte order of key. Unmarshal must skip unknown fields, keep the last of repeated ones,
 * and salvage damaged map entries. It must still refuse malformed outer framing. The tests also
 * cover round trips, the String rendering and Type's reading of the message_type_name tag.
 */
#include "tether/message.h"

#include <gtest/gtest.h>

#include "tether/bytes.h"

namespace morrow::tether {
namespace {

using testsupport::Bytes;
using testsupport::Cat;

// One map entry as it is encoded: 0x0A, length, then the entry's own bytes.
std::string entry(std::string_view inner) { return appendField({}, 1, inner); }

TEST(MessageTest, Marshal) {
  struct Case {
    const char* name;
    Message m;
    std::string want;
  };
  // Entry {a, ""} has length 5: key tag, length and 'a' take 3 bytes, and the empty value's tag
  // and zero length take 2. Empty values are still written, but an empty message gives "".
  const Case cases[] = {
      {"empty", {}, ""},
      {"tags in byte order, empty value written",
       {{{"b", "2"}, {"a", ""}}, "", ""},
       Cat(Bytes({0x0A, 0x05, 0x0A, 0x01, 'a', 0x12, 0x00}),
           Bytes({0x0A, 0x06, 0x0A, 0x01, 'b', 0x12, 0x01, '2'}))},
      {"upper case sorts before lower, bytes above 0x7F last",
       {{{"a", "1"}, {"\xFF", "2"}, {"B", "3"}}, "", ""},
       Cat(entry(Cat(Bytes({0x0A, 0x01}), "B", Bytes({0x12, 0x01}), "3")),
           entry(Cat(Bytes({0x0A, 0x01}), "a", Bytes({0x12, 0x01}), "1")),
           entry(Cat(Bytes({0x0A, 0x01}), "\xFF", Bytes({0x12, 0x01}), "2")))},
      {"empty key", {{{"", ""}}, "", ""}, Bytes({0x0A, 0x04, 0x0A, 0x00, 0x12, 0x00})},
      {"data string", {{}, "hello", ""}, Cat(Bytes({0x12, 0x05}), "hello")},
      {"data bytes", {{}, "", Bytes({0x10, 0x01})}, Bytes({0x1A, 0x02, 0x10, 0x01})},
      {"all three in field order",
       {{{"k", "v"}}, "s", "b"},
       Cat(Bytes({0x0A, 0x06, 0x0A, 0x01, 'k', 0x12, 0x01, 'v'}), Bytes({0x12, 0x01, 's'}),
           Bytes({0x1A, 0x01, 'b'}))},
      {"long data string takes a two-byte length",
       {{}, std::string(128, 'q'), ""},
       Cat(Bytes({0x12, 0x80, 0x01}), std::string(128, 'q'))},
  };
  for (const auto& c : cases) EXPECT_EQ(c.m.Marshal(), c.want) << c.name;
}

TEST(MessageTest, Unmarshal) {
  // The inner bytes of one entry mapping "k" to "v".
  const std::string kv = Cat(Bytes({0x0A, 0x01}), "k", Bytes({0x12, 0x01}), "v");
  struct Case {
    const char* name;
    std::string payload;
    Message want;
  };
  // Inside an entry, a fault keeps whatever key and value were read before it rather than failing
  // the whole payload. Wrong wire types and unknown fields are skipped, and empty data bytes equal
  // the default.
  const Case cases[] = {
      {"empty", "", {}},
      {"one tag", entry(kv), {{{"k", "v"}}, "", ""}},
      {"entry without its value", entry(Cat(Bytes({0x0A, 0x01}), "k")), {{{"k", ""}}, "", ""}},
      {"entry without its key", entry(Cat(Bytes({0x12, 0x01}), "v")), {{{"", "v"}}, "", ""}},
      {"empty entry", entry(""), {{{"", ""}}, "", ""}},
      {"value before key", entry(Cat(Bytes({0x12, 0x01}), "v", Bytes({0x0A, 0x01}), "k")),
       {{{"k", "v"}}, "", ""}},
      {"later key and value in an entry win",
       entry(Cat(kv, Bytes({0x0A, 0x01}), "K", Bytes({0x12, 0x01}), "V")), {{{"K", "V"}}, "", ""}},
      {"other numbers in an entry are skipped",
       entry(Cat(Bytes({0x1A, 0x01}), "x", Bytes({0x20, 0x05}), kv)), {{{"k", "v"}}, "", ""}},
      {"damaged entry: value runs past the entry",
       entry(Cat(Bytes({0x0A, 0x01}), "k", Bytes({0x12, 0x05}), "v")), {{{"k", ""}}, "", ""}},
      {"damaged entry: fault after key and value",
       entry(Cat(kv, Bytes({0x0D, 0x00}))), {{{"k", "v"}}, "", ""}},
      {"damaged entry: fault before anything", entry(Bytes({0x0F, 0x0A, 0x01, 'k'})), {{{"", ""}}, "", ""}},
      {"later entry with the same key replaces",
       Cat(entry(kv), entry(Cat(Bytes({0x0A, 0x01}), "k", Bytes({0x12, 0x02}), "v2"))),
       {{{"k", "v2"}}, "", ""}},
      {"tags field as a varint is skipped", Bytes({0x08, 0x01}), {}},
      {"data string", Cat(Bytes({0x12, 0x03}), "abc"), {{}, "abc", ""}},
      {"data string as a varint is skipped", Bytes({0x10, 0x05}), {}},
      {"repeated data string keeps the last", Cat(Bytes({0x12, 0x01}), "a", Bytes({0x12, 0x01}), "b"),
       {{}, "b", ""}},
      {"data bytes", Bytes({0x1A, 0x03, 0x00, 0xFF, 0x10}), {{}, "", Bytes({0x00, 0xFF, 0x10})}},
      {"empty data bytes", Bytes({0x1A, 0x00}), {}},
      {"repeated data bytes keeps the last", Bytes({0x1A, 0x01, 0x01, 0x1A, 0x01, 0x02}),
       {{}, "", Bytes({0x02})}},
      {"unknown fields of wire type 0 and 2 are skipped",
       Cat(Bytes({0x20, 0x96, 0x01}), Bytes({0x2A, 0x02}), "zz", entry(kv), Bytes({0xF8, 0x01, 0x00})),
       {{{"k", "v"}}, "", ""}},
  };
  for (const auto& c : cases) {
    auto m = Unmarshal(c.payload);
    ASSERT_TRUE(m) << c.name << ": " << m.error().Text();
    EXPECT_EQ(*m, c.want) << c.name;
  }
}

TEST(MessageTest, UnmarshalRefusals) {
  struct Case {
    const char* name;
    std::string payload;
  };
  // Unlike damaged entries, these faults are in the outer framing: wire types 1 and 5, groups,
  // varints over ten bytes, lengths past the end, a cut key, or bad bytes after a good field. Each
  // gives errProto with one fixed text.
  const Case cases[] = {
      {"wire type 5", Bytes({0x25, 0x00, 0x00, 0x00, 0x00})},
      {"wire type 1", Cat(Bytes({0x21}), std::string(8, '\0'))},
      {"start group", Bytes({0x23, 0x24})},
      {"eleven-byte varint", Cat(Bytes({0x20}), std::string(10, '\x80'), Bytes({0x00}))},
      {"length past the end", Cat(Bytes({0x12, 0x05}), "abc")},
      {"entry length past the end", Bytes({0x0A, 0x09, 0x0A, 0x01, 'k'})},
      {"key cut short", Bytes({0x80})},
      {"good tag, then garbage", Cat(entry("\x0A\x01k"), Bytes({0x0F}))},
  };
  for (const auto& c : cases) {
    auto m = Unmarshal(c.payload);
    ASSERT_FALSE(m) << c.name;
    EXPECT_TRUE(m.error().Is(errProto)) << c.name;
    EXPECT_EQ(m.error().Text(), "tether: malformed TetherMessage") << c.name;
  }
}

TEST(MessageTest, RoundTrip) {
  // The cases cover NUL bytes in keys and values, and lengths of 300, 20000 and 70000 that need
  // two- and three-byte varints.
  const Message cases[] = {
      {},
      {{{"message_type_name", "request_open_session"}}, "", ""},
      {{{"a", ""}, {"", "b"}, {std::string("\0k", 2), std::string("v\0", 2)}}, "text", Bytes({0, 1, 2, 0xFF})},
      {{{std::string(300, 'k'), std::string(70000, 'v')}}, std::string(20000, 's'), std::string(5, '\0')},
  };
  for (const auto& m : cases) {
    auto back = Unmarshal(m.Marshal());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, m);
  }
}

TEST(MessageTest, String) {
  struct Case {
    const char* name;
    Message m;
    std::string want;
  };
  const Case cases[] = {
      {"empty", {}, R"(tags{} data_string="" data_bytes=0 bytes)"},
      {"a session request",
       {{{"message_type_name", "request_open_session"}}, "", ""},
       R"(tags{message_type_name="request_open_session" } data_string="" data_bytes=0 bytes)"},
      {"keys ascending, each piece ending in a space",
       {{{"z", "1"}, {"a", ""}}, "d", "xyz"},
       R"(tags{a="" z="1" } data_string="d" data_bytes=3 bytes)"},
      {"values quoted, keys as they are",
       {{{"k y", "a\"b\\c\n\t\x01\xFF\xC3\xA9\u200b"}}, "line\r\n", ""},
       R"(tags{k y="a\"b\\c\n\t\x01\xffé\u200b" } data_string="line\r\n" data_bytes=0 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.m.String(), c.want) << c.name;
}

TEST(MessageTest, Type) {
  // A missing message_type_name tag and an empty one both give "".
  EXPECT_EQ(Message{}.Type(), "");
  EXPECT_EQ((Message{{{"message_type_name", "request_x"}, {"a", "b"}}, "", ""}).Type(), "request_x");
  EXPECT_EQ((Message{{{"message_type_name", ""}}, "", ""}).Type(), "");
}

TEST(SessionReplyTest, Marshal) {
  const std::string minusOne =
      Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  struct Case {
    const char* name;
    SessionReply r;
    std::string want;
  };
  // Fields left zero or empty are not written. A negative int32 is sign-extended to 64 bits, so
  // its varint takes ten bytes. Tags and DataMap are separate map fields, each sorted by key, so
  // t1 comes before t2.
  const Case cases[] = {
      {"empty", {}, ""},
      {"open", {.RequestType = 1}, Bytes({0x10, 0x01})},
      {"close", {.RequestType = 2}, Bytes({0x10, 0x02})},
      {"negative result code takes ten bytes", {.ResultCode = -1}, Cat(Bytes({0x08}), minusOne)},
      {"smallest int32",
       {.RequestType = INT32_MIN},
       Bytes({0x10, 0x80, 0x80, 0x80, 0x80, 0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"largest int32", {.ResultCode = INT32_MAX}, Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x07})},
      {"every field, in field order",
       {.ResultCode = 3,
        .RequestType = 4,
        .Tags = {{"t2", "b"}, {"t1", ""}},
        .DataMap = {{"m", "v"}},
        .DataString = "s"},
       Cat(Bytes({0x08, 0x03, 0x10, 0x04}),
           Bytes({0x1A, 0x06, 0x0A, 0x02}), "t1", Bytes({0x12, 0x00}),
           Bytes({0x1A, 0x07, 0x0A, 0x02}), "t2", Bytes({0x12, 0x01}), "b",
           Bytes({0x22, 0x06, 0x0A, 0x01}), "m", Bytes({0x12, 0x01}), "v",
           Bytes({0x2A, 0x01}), "s")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.r.Marshal(), c.want) << c.name;
}

}  // namespace
}  // namespace morrow::tether
