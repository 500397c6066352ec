// The KeyValues reader over the texts Steam writes, and over texts it must
// turn away without harm.
#include "companion/key_values.h"

#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace morrow::companion {
namespace {

using testsupport::TempDir;

TEST(KeyValues, ReadsSteamsLibraryList) {
  auto kv = parseKeyValues(R"("libraryfolders"
{
	"0"		// the Steam root
	{
		"path"		"/home/player/.local/share/Steam"
		"label"		""
		"apps"
		{
			"228980"		"1066082523"
		}
	}
	"1" { "path" "/mnt/games/Steam Library" }
}
)");
  ASSERT_TRUE(kv) << kv.error().Text();
  const KeyValues* list = kv->find("LibraryFolders");  // any letter case
  ASSERT_NE(list, nullptr);
  ASSERT_TRUE(list->isBlock);
  ASSERT_EQ(list->entries.size(), 2u);
  EXPECT_EQ(list->entries[0].first, "0");
  EXPECT_EQ(list->entries[0].second.textOf("path"), "/home/player/.local/share/Steam");
  EXPECT_EQ(list->entries[0].second.textOf("label"), "");
  EXPECT_EQ(list->entries[0].second.textOf("apps"), "");  // a block is no text
  EXPECT_EQ(list->entries[1].second.textOf("path"), "/mnt/games/Steam Library");
  EXPECT_EQ(list->find("2"), nullptr);
}

TEST(KeyValues, EscapesBareWordsAndConditions) {
  auto kv = parseKeyValues(
      "AppState {\n appid 1234 [$LINUX]\n \"name\" \"Say \\\"hi\\\"\\\\\" // trailing\n"
      "\"installdir\"\t\"Oru\\tReach\"}");
  ASSERT_TRUE(kv) << kv.error().Text();
  const KeyValues* app = kv->find("appstate");
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->textOf("appid"), "1234");
  EXPECT_EQ(app->textOf("name"), "Say \"hi\"\\");
  EXPECT_EQ(app->textOf("installdir"), "Oru\tReach");
}

TEST(KeyValues, MalformedTextsFailWithTheirLine) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"\"a\" {\n \"b\" \"c\"\n", "line 3: a block is not closed"},
      {"\"a\" \"b\"\n}", "line 2: a \"}\" closes no block"},
      {"\"a\"\n\n\"b\" \"unclosed\n", "line 3: a quote is not closed"},
      {"\"a\" { \"b\" }", "line 1: \"b\" has no value"},
      {"\"lonely\"", "line 1: \"lonely\" has no value"},
      {"{ \"a\" \"b\" }", "line 1: a block has no name"},
  };
  for (const auto& c : cases) {
    auto kv = parseKeyValues(c.text);
    ASSERT_FALSE(kv) << c.text;
    EXPECT_EQ(kv.error().Text(), c.error) << c.text;
  }
  EXPECT_TRUE(parseKeyValues(""));
  EXPECT_TRUE(parseKeyValues("// only a comment"));
}

TEST(KeyValues, LimitsDepthEntriesAndSize) {
  std::string deep;
  for (int i = 0; i < kKeyValuesMaxDepth; ++i) deep += "k {";
  auto kv = parseKeyValues(deep);
  ASSERT_FALSE(kv);
  EXPECT_EQ(kv.error().Text(), "line 1: blocks nested too deep");
  std::string fits;
  for (int i = 0; i < kKeyValuesMaxDepth - 1; ++i) fits += "k {";
  fits += std::string(kKeyValuesMaxDepth - 1, '}');
  EXPECT_TRUE(parseKeyValues(fits));

  std::string many;
  for (size_t i = 0; i <= kKeyValuesMaxEntries; ++i) many += "a b\n";
  kv = parseKeyValues(many);
  ASSERT_FALSE(kv);
  EXPECT_EQ(kv.error().Text(), "line " + std::to_string(kKeyValuesMaxEntries + 1) + ": too many entries");

  TempDir dir;
  std::string big = "\"k\" \"" + std::string(kKeyValuesMaxBytes, 'x') + "\"";
  dir.Write("big.vdf", big);
  kv = readKeyValues(dir / "big.vdf");
  ASSERT_FALSE(kv);
  EXPECT_EQ(kv.error().Text(),
            "read " + (dir / "big.vdf") + ": larger than " + std::to_string(kKeyValuesMaxBytes) + " bytes");
  dir.Write("bad.acf", "\"AppState\" {");
  kv = readKeyValues(dir / "bad.acf");
  ASSERT_FALSE(kv);
  EXPECT_EQ(kv.error().Text(), dir / "bad.acf" + std::string(": line 1: a block is not closed"));
}

}  // namespace
}  // namespace morrow::companion
