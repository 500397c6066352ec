#include "core/json_record.h"

#include <gtest/gtest.h>

namespace morrow::core {
namespace {

TEST(JsonRecord, MatchesKeysExactlyThenWithoutCase) {
  auto doc = ParseJson(R"({"Site": "a", "site": "b", "REALM": "c", "unknown": 1, "login": null})");
  ASSERT_TRUE(doc);
  JsonReader r(*doc);
  std::string site, realm, login = "kept";
  EXPECT_FALSE(r.Read("site", site));
  EXPECT_FALSE(r.Read("realm", realm));
  EXPECT_FALSE(r.Read("login", login));
  EXPECT_EQ(site, "b");
  EXPECT_EQ(realm, "c");
  EXPECT_EQ(login, "kept");  // null leaves the field alone
}

TEST(JsonRecord, WrongTypesAreErrors) {
  auto doc = ParseJson(R"({"s": 1, "b": "yes", "n": "1", "u": -1, "list": [1], "map": {"a": 2}})");
  ASSERT_TRUE(doc);
  JsonReader r(*doc);
  std::string s;
  bool b = false;
  int64_t n = 0;
  uint64_t u = 0;
  std::vector<std::string> list;
  std::map<std::string, std::string> map;
  EXPECT_EQ(r.Read("s", s).Text(), R"(json: cannot unmarshal number into field "s" of type string)");
  EXPECT_TRUE(r.Read("b", b));
  EXPECT_TRUE(r.Read("n", n));
  EXPECT_TRUE(r.Read("u", u));
  EXPECT_TRUE(r.Read("list", list));
  EXPECT_TRUE(r.Read("map", map));
  auto arr = ParseJson("[1]");
  ASSERT_TRUE(arr);
  EXPECT_EQ(JsonReader(*arr).Read("s", s).Text(), "json: cannot unmarshal array into an object");
}

TEST(JsonRecord, ANullDocumentIsARecordWithNoMembers) {
  auto doc = ParseJson(" null ");
  ASSERT_TRUE(doc);
  JsonReader r(*doc);
  std::string s = "kept";
  int64_t n = 7;
  EXPECT_FALSE(r.Read("s", s));
  EXPECT_FALSE(r.Read("n", n));
  EXPECT_EQ(s, "kept");
  EXPECT_EQ(n, 7);
  EXPECT_EQ(r.Find("s"), nullptr);
}

TEST(JsonRecord, ParseErrors) {
  for (std::string bad : {"", "{", "{\"a\":1} x", "nul", "22e2222", "{\"a\": -1e999}"}) {
    auto doc = ParseJson(bad);
    ASSERT_FALSE(doc) << bad;
    EXPECT_TRUE(doc.error().Text().starts_with("json: ")) << doc.error().Text();
  }
}

TEST(JsonRecord, OrderedWriting) {
  OrderedJson out;
  out["z"] = 1;
  out["a"] = std::map<std::string, int>{{"b", 2}, {"a", 1}};
  EXPECT_EQ(out.dump(), R"({"z":1,"a":{"a":1,"b":2}})");
  EXPECT_EQ(DumpJson(out), R"({"z":1,"a":{"a":1,"b":2}})");
  EXPECT_EQ(DumpJson(out, 2), "{\n  \"z\": 1,\n  \"a\": {\n    \"a\": 1,\n    \"b\": 2\n  }\n}");
}

// Text that is not UTF-8 (a Latin-1 file name, a code from a query) is
// written with U+FFFD for each bad byte; the library itself would throw.
TEST(JsonRecord, TextThatIsNotUTF8IsWrittenReplacedNotThrown) {
  const std::string latin1 = "caf\xe9.dbc", r = "\xef\xbf\xbd";
  OrderedJson rec;
  rec["path"] = "/games/" + latin1;
  rec["size"] = 5;
  rec["list"] = {"ok", "\xff"};
  rec["\xfe"] = OrderedJson::object({{"in\xe9", "x"}});
  EXPECT_THROW((void)rec.dump(), OrderedJson::type_error);
  EXPECT_EQ(DumpJson(rec), R"({"path":"/games/caf)" + r + R"(.dbc","size":5,"list":["ok",")" + r +
                               R"("],")" + r + R"(":{"in)" + r + R"(":"x"}})");
  Json body = {{"code", "c\xff"}, {"realm", "morrow"}};
  EXPECT_EQ(DumpJson(body), R"({"code":"c)" + r + R"(","realm":"morrow"})");
}

// A document saved by hand in another encoding reads with U+FFFD for each
// bad byte inside a string; the library alone would refuse it.
TEST(JsonRecord, TextThatIsNotUTF8IsReadReplaced) {
  const std::string r = "\xef\xbf\xbd";
  struct Case {
    std::string text, want;
  } cases[] = {
      {"{\"path\":\"/games/caf\xe9.dbc\"}", "/games/caf" + r + ".dbc"},
      {"{\"path\":\"\xe2\x82\"}", r + r},
      {"{\"path\":\"caf\xc3\xa9\"}", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    auto doc = ParseJson(c.text);
    ASSERT_TRUE(doc) << c.text << ": " << doc.error().Text();
    std::string path;
    EXPECT_FALSE(JsonReader(*doc).Read("path", path));
    EXPECT_EQ(path, c.want);
  }
  // Outside a string a bad byte is still a syntax error.
  EXPECT_FALSE(ParseJson("{\"a\":1}\xff"));
}

}  // namespace
}  // namespace morrow::core
