// Reading and writing manifest documents.
#include <gtest/gtest.h>

#include <string>

#include "updates/manifest.h"
#include "updates/test_manifest.h"

namespace morrow::updates {
namespace {

using testsupport::kValidDocument;
using testsupport::validManifest;

// The valid document with `from` replaced by `to` (which must occur once).
std::string edited(std::string_view from, std::string_view to) {
  // The two expectations below require the text to occur exactly once, so the replacement is
  // unambiguous.
  std::string doc(kValidDocument);
  size_t at = doc.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  EXPECT_EQ(doc.find(from, at + 1), std::string::npos) << from;
  return doc.replace(at, from.size(), to);
}

std::string parseError(std::string_view doc) {
  // Turns a result into comparable text: "(parsed)" on success, the error text otherwise.
  auto m = Parse(doc);
  return m ? "(parsed)" : m.error().Text();
}

TEST(Parse, ReadsTheValidDocument) {
  auto m = Parse(kValidDocument);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(*m, validManifest());
}

TEST(Parse, SizeLimit) {
  // Padding with JSON white space keeps the document valid.
  std::string doc(kValidDocument);
  // Pads to exactly kMaxManifestSize, which the next line pins at 262144 bytes.
  doc.append(kMaxManifestSize - doc.size(), ' ');
  ASSERT_EQ(doc.size(), 262144u);
  EXPECT_TRUE(Parse(doc));
  doc += ' ';
  EXPECT_EQ(parseError(doc), "the manifest is 262145 bytes, more than 262144");
  // The size is checked before any JSON is read.
  EXPECT_EQ(parseError(std::string(262145, '{')), "the manifest is 262145 bytes, more than 262144");
}

TEST(Parse, DeepNestingWithinTheLimit) {
  // The reader must neither recurse nor free this one level at a time on the
  // stack.
  const std::string deep = std::string(131072, '[') + std::string(131072, ']');
  // 131072 brackets each way make 262144 bytes, exactly the limit, so the size check passes and
  // the reader meets the whole nesting; it must end with a type error.
  EXPECT_EQ(parseError(deep), "the manifest does not read: json: cannot unmarshal array into an object");
  // Only opening brackets, so the document never closes and some json error is expected.
  const std::string open = std::string(262144, '[');
  EXPECT_TRUE(parseError(open).starts_with("the manifest does not read: json: "));
}

TEST(Parse, Schema) {
  EXPECT_EQ(parseError(edited("\"schema\": 1", "\"schema\": 2")),
            "manifest schema 2; this companion reads schema 1");
  // A missing schema, an empty object and null all read as schema 0.
  EXPECT_EQ(parseError(edited("\"schema\": 1,", "")),
            "manifest schema 0; this companion reads schema 1");
  EXPECT_EQ(parseError("{}"), "manifest schema 0; this companion reads schema 1");
  EXPECT_EQ(parseError("null"), "manifest schema 0; this companion reads schema 1");
}

// Keys match in any letter case and unknown keys are ignored. Wrong types and numbers outside
// int64 are refused; 9223372036854775808 is 2^63, one past the largest int64.
TEST(Parse, ReadingRules) {
  struct Case {
    const char* name;
    std::string doc;
    std::string want;  // "" when the document must parse
  } cases[] = {
      {"keys in any case", edited("\"schema\"", "\"SCHEMA\""), ""},
      {"nested keys in any case", edited("\"fileName\": \"0_OruMorrow.dbc\"", "\"FILENAME\": \"0_OruMorrow.dbc\""), ""},
      {"unknown keys", edited("\"schema\": 1,", "\"schema\": 1, \"extra\": {\"x\": [1, 2]},"), ""},
      {"companionLinux null", edited("\"companionLinux\": {", "\"companionLinux\": null, \"ignored\": {"), ""},
      {"schema of the wrong type", edited("\"schema\": 1", "\"schema\": \"1\""),
       "the manifest does not read: json: cannot unmarshal string into field \"schema\" of type int64"},
      {"fractional schema", edited("\"schema\": 1", "\"schema\": 1.0"),
       "the manifest does not read: json: cannot unmarshal number into field \"schema\" of type int64"},
      {"size of the wrong type", edited("\"size\": 9000000", "\"size\": \"9000000\""),
       "the manifest does not read: json: cannot unmarshal string into field \"size\" of type int64"},
      {"size past 64 bits", edited("\"size\": 9000000", "\"size\": 9223372036854775808"),
       "the manifest does not read: json: cannot unmarshal number into field \"size\" of type int64"},
      {"content of the wrong type", edited("\"content\": {", "\"content\": [], \"x\": {"),
       "the manifest does not read: json: cannot unmarshal array into field \"content\" of type object"},
      {"published of the wrong type", edited("\"2024-05-01T12:30:00Z\"", "20240501"),
       "the manifest does not read: json: cannot unmarshal number into field \"published\" of type string"},
      {"published not RFC 3339", edited("2024-05-01T12:30:00Z", "2024-05-01 12:30:00Z"),
       "the manifest does not read: json: field \"published\": time \"2024-05-01 12:30:00Z\" is not "
       "RFC 3339: no \"T\" after the date"},
      {"a document that is an array", "[]",
       "the manifest does not read: json: cannot unmarshal array into an object"},
      {"trailing bytes", std::string(kValidDocument) + "x", "the manifest does not read: json: "},
      {"not JSON", "schema=1", "the manifest does not read: json: "},
      {"empty", "", "the manifest does not read: json: "},
  };
  for (const auto& c : cases) {
    std::string got = parseError(c.doc);
    if (c.want.empty()) {
      EXPECT_EQ(got, "(parsed)") << c.name;
    } else if (c.want.ends_with("json: ")) {
      EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

TEST(Parse, MissingAndNullLeaveFieldsEmpty) {
  // A missing or null key leaves its field at zero, which validation refuses.
  EXPECT_EQ(parseError(edited("\"published\": \"2024-05-01T12:30:00Z\",", "")),
            "the manifest has no publication time");
  EXPECT_EQ(parseError(edited("\"2024-05-01T12:30:00Z\"", "null")),
            "the manifest has no publication time");
  EXPECT_EQ(parseError(edited("\"version\": \"2024.05.01-1\",", "\"version\": null,")),
            "the content has no version");
  // A null companionLinux parses and leaves the optional empty.
  auto m = Parse(edited("\"companionLinux\": {", "\"companionLinux\": null, \"ignored\": {"));
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->CompanionLinux);
}

TEST(Parse, PublishedWithFractionAndOffset) {
  auto m = Parse(edited("2024-05-01T12:30:00Z", "2024-05-01T14:30:00.250+02:00"));
  ASSERT_TRUE(m) << m.error().Text();
  // 14:30 at +02:00 is 12:30Z, the valid document's second, so only the 250 ms fraction makes
  // compare give 1.
  EXPECT_EQ(m->Published.compare(validManifest().Published), 1);
  EXPECT_EQ(m->Published.nanos, 250000000);
  // The offset is kept in seconds: two hours is 7200.
  EXPECT_EQ(m->Published.offset, 7200);
  // Written back in its own offset, the fraction without trailing zeros.
  auto doc = m->Marshal();
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc, edited("2024-05-01T12:30:00Z", "2024-05-01T14:30:00.25+02:00"));
}

TEST(Marshal, WritesTheDocumentByteForByte) {
  auto doc = validManifest().Marshal();
  ASSERT_TRUE(doc) << doc.error().Text();
  // Marshal must reproduce the fixture text exactly, layout and key order included.
  EXPECT_EQ(*doc, kValidDocument);
}

TEST(Marshal, LeavesOutAMissingLinuxRelease) {
  Manifest m = validManifest();
  m.CompanionLinux.reset();
  auto doc = m.Marshal();
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->find("companionLinux"), std::string::npos);
  // Without the Linux block, the companion block is followed directly by content.
  EXPECT_NE(doc->find("  },\n  \"content\": {"), std::string::npos);
}

TEST(Marshal, RoundTrips) {
  struct Case {
    const char* name;
    void (*edit)(Manifest&);
  } cases[] = {
      {"as it is", [](Manifest&) {}},
      {"no Linux release", [](Manifest& m) { m.CompanionLinux.reset(); }},
      {"fraction and offset",
       [](Manifest& m) { m.Published = *parseTimestamp("1999-12-31T23:59:59.000000001-09:30"); }},
      {"texts that need escapes",
       [](Manifest& m) {
         m.Content.Version = "7 \"quoted\" \\ tab\t ünïcödé \xe2\x80\xa8 <&>";
         m.Companion.URL = "https://morrow.example/a?b=c&d=%20#f";
       }},
      {"largest sizes",
       [](Manifest& m) {
         m.Content.Base.Size = kMaxContentSize;
         m.Content.Target.Size = kMaxContentSize;
         m.Content.Patch.Size = kMaxDownloadSize;
       }},
  };
  // Each edit must survive Parse, and a second Marshal must give identical bytes, so the written
  // form is stable.
  for (const auto& c : cases) {
    Manifest m = validManifest();
    c.edit(m);
    auto doc = m.Marshal();
    ASSERT_TRUE(doc) << c.name;
    EXPECT_TRUE(doc->ends_with("}\n")) << c.name;
    auto back = Parse(*doc);
    ASSERT_TRUE(back) << c.name << ": " << back.error().Text();
    EXPECT_EQ(*back, m) << c.name;
    auto again = back->Marshal();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *doc) << c.name;
  }
}

TEST(Marshal, Failures) {
  Manifest m = validManifest();
  // A 0xFF byte is not valid UTF-8, and Marshal refuses the text.
  m.Content.FileName = "bad\xff.dbc";
  EXPECT_FALSE(m.Marshal());

  m = validManifest();
  m.Published.seconds = 253402300800;  // 10000-01-01T00:00:00Z
  auto doc = m.Marshal();
  ASSERT_FALSE(doc);
  // Years are written with four digits, so year 10000 cannot be written.
  EXPECT_EQ(doc.error().Text(), "published: time's year 10000 is outside 0000 to 9999");
}

TEST(CompanionFor, PicksThePlatformsRelease) {
  Manifest m = validManifest();
  // Platform names match exactly, so "Windows" with a capital finds nothing.
  EXPECT_EQ(m.CompanionFor("windows"), m.Companion);
  EXPECT_EQ(m.CompanionFor("linux"), m.CompanionLinux);
  EXPECT_EQ(m.CompanionFor("Windows"), std::nullopt);
  EXPECT_EQ(m.CompanionFor("darwin"), std::nullopt);
  EXPECT_EQ(m.CompanionFor(""), std::nullopt);
  m.CompanionLinux.reset();
  EXPECT_EQ(m.CompanionFor("linux"), std::nullopt);
}

}  // namespace
}  // namespace morrow::updates
