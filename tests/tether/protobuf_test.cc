// libprotobuf as the peer: it must read every body we write to the same
// values (and, serialising deterministically, write the very same bytes), and
// we must read whatever it writes.
#include <random>
#include <string>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include "tether/message.h"
#include "tether_peer.pb.h"

namespace morrow::tether {
namespace {

// Deterministic serialisation writes map entries in key order, as we do.
std::string deterministic(const google::protobuf::MessageLite& m) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream raw(&out);
    google::protobuf::io::CodedOutputStream coded(&raw);
    coded.SetSerializationDeterministic(true);
    m.SerializeToCodedStream(&coded);
  }
  return out;
}

TagMap fromPb(const google::protobuf::Map<std::string, std::string>& m) {
  return TagMap(m.begin(), m.end());
}

class Random {
 public:
  explicit Random(uint32_t seed) : rng_(seed) {}

  int64_t between(int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng_);
  }

  // Mostly short, sometimes long enough for multi-byte lengths.
  size_t length() {
    switch (between(0, 9)) {
      case 0: return 0;
      case 1: return between(120, 400);
      case 2: return between(0, 1) ? between(16000, 17000) : 0;
      default: return between(1, 12);
    }
  }

  // Valid UTF-8 (proto3 strings must be): ASCII including NUL and controls,
  // two-, three- and four-byte characters.
  std::string text() {
    std::string s;
    for (size_t n = length(); n > 0; n--) {
      uint32_t cp;
      switch (between(0, 5)) {
        case 0: cp = between(0x80, 0x7FF); break;
        case 1: cp = between(0x800, 0xD7FF); break;
        case 2: cp = between(0x10000, 0x10FFFF); break;
        default: cp = between(0, 0x7F); break;
      }
      appendUtf8(s, cp);
    }
    return s;
  }

  std::string bytes() {
    std::string s(length(), '\0');
    for (char& c : s) c = static_cast<char>(between(0, 255));
    return s;
  }

  TagMap tags() {
    TagMap m;
    for (int64_t n = between(0, 6); n > 0; n--) m[text()] = text();
    return m;
  }

  Message message() { return {tags(), text(), bytes()}; }

  int32_t int32() {
    switch (between(0, 3)) {
      case 0: return 0;
      case 1: return static_cast<int32_t>(between(INT32_MIN, INT32_MAX));
      case 2: return static_cast<int32_t>(between(-3, 3));
      default: return between(0, 1) ? INT32_MIN : INT32_MAX;
    }
  }

 private:
  static void appendUtf8(std::string& s, uint32_t cp) {
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | cp >> 6));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | cp >> 12));
      s.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | cp >> 18));
      s.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  std::mt19937 rng_;
};

TEST(ProtobufPeerTest, MessagesBothWays) {
  Random r(20240611);
  for (int i = 0; i < 400; i++) {
    SCOPED_TRACE(i);
    const Message m = r.message();
    const std::string ours = m.Marshal();

    morrow_test::TetherMessage pb;
    ASSERT_TRUE(pb.ParseFromString(ours));
    EXPECT_EQ(fromPb(pb.tags()), m.Tags);
    EXPECT_EQ(pb.data_string(), m.DataString);
    EXPECT_EQ(pb.data_bytes(), m.DataBytes);
    EXPECT_EQ(deterministic(pb), ours);

    // libprotobuf's own map order is its hash order: we must not care.
    auto back = Unmarshal(pb.SerializeAsString());
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, m);
  }
}

TEST(ProtobufPeerTest, SessionReplies) {
  Random r(7);
  for (int i = 0; i < 300; i++) {
    SCOPED_TRACE(i);
    const SessionReply s{r.int32(), r.int32(), r.tags(), r.tags(), r.text()};
    const std::string ours = s.Marshal();

    morrow_test::SessionReply pb;
    ASSERT_TRUE(pb.ParseFromString(ours));
    EXPECT_EQ(pb.result_code(), s.ResultCode);
    EXPECT_EQ(pb.request_type(), s.RequestType);
    EXPECT_EQ(fromPb(pb.tags()), s.Tags);
    EXPECT_EQ(fromPb(pb.data_map()), s.DataMap);
    EXPECT_EQ(pb.data_string(), s.DataString);
    EXPECT_EQ(deterministic(pb), ours);
  }
}

TEST(ProtobufPeerTest, RepeatedAndUnknownFields) {
  morrow_test::WideTetherMessage pb;
  (*pb.mutable_tags())["message_type_name"] = "request_game_client_connection_info";
  (*pb.mutable_tags())["empty"] = "";
  (*pb.mutable_tags())[""] = "no key";
  pb.add_data_string("first");
  pb.add_data_string("last");
  pb.add_data_bytes(std::string("\x00\x01", 2));
  pb.add_data_bytes(std::string("\xFF\x00\xFE", 3));
  pb.set_count(-1);
  for (int v : {1, -1, 300, INT32_MIN}) pb.add_packed(v);
  pb.add_names("a");
  pb.add_names("");
  (*pb.mutable_nested()->mutable_tags())["inner"] = "ignored";
  pb.set_big(UINT64_MAX);
  pb.set_zigzag(INT64_MIN);
  pb.set_flag(true);
  (*pb.mutable_numbered())[-5] = "five";

  auto m = Unmarshal(pb.SerializeAsString());
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Tags, (TagMap{{"message_type_name", "request_game_client_connection_info"},
                             {"empty", ""},
                             {"", "no key"}}));
  EXPECT_EQ(m->DataString, "last");
  EXPECT_EQ(m->DataBytes, std::string("\xFF\x00\xFE", 3));
  EXPECT_EQ(m->Type(), "request_game_client_connection_info");

  // Unknown fields that libprotobuf keeps and writes back read the same.
  morrow_test::TetherMessage narrow;
  ASSERT_TRUE(narrow.ParseFromString(pb.SerializeAsString()));
  auto again = Unmarshal(narrow.SerializeAsString());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *m);
}

TEST(ProtobufPeerTest, FixedWidthFieldsAreRefused) {
  // Tether bodies never hold them, and their framing is not ours to guess:
  // such a body is malformed even though libprotobuf would take it.
  morrow_test::FixedWidth f32;
  f32.set_f32(7);
  morrow_test::FixedWidth f64;
  f64.set_f64(0.5);
  for (const auto& pb : {f32, f64}) {
    auto m = Unmarshal(pb.SerializeAsString());
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().Is(errProto));
  }
}

}  // namespace
}  // namespace morrow::tether
