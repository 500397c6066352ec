/*
 * Tests the helpers that find the game client from a player's setting. nativePath cleans a pasted
 * path, and foldPath joins a root and a relative path on paper. resolveClient and clientRoot take
 * the same kinds of setting and return the executable or the install root, or the same error text.
 * clientBuildNote warns by file size, and splitCommandLine breaks launch options into words. The
 * ClientSearch fixture builds a real install tree in a temporary folder for the search tests.
 */
#include "companion/client_paths.h"

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace morrow::companion {
namespace {

using testsupport::TempDir;

// Blanks, including Unicode spaces, are trimmed, and matching quote pairs are removed, nested ones
// too as "\"'/games'\"" shows, while blanks inside the quotes are kept.
TEST(NativePath, Cleans) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  \"/games/Orunreach\"  ", "/games/Orunreach"},
      {"'/games'", "/games"},
      {"\"'/games'\"", "/games"},
      {"\t/games\r\n", "/games"},
      {"\xC2\xA0/games\xE3\x80\x80", "/games"},  // no-break and ideographic spaces
      {"\" /games \"", " /games "},              // blanks inside the quotes stay
      {"/my games/x", "/my games/x"},
      {"\"\"", ""},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(nativePath(c.in), c.want) << c.in;
}

// Dot and double-dot parts, repeated slashes and trailing slashes fold away without touching the
// disk: "/games/x" plus "../Game/./ORU" drops "x" to give "/games/Game/ORU". A ".." above "/" is
// dropped, but above a relative root such as "games" it stays as "../a".
TEST(FoldPath, JoinsAndCleans) {
  struct Case {
    std::string root, rel, want;
  } cases[] = {
      {"/games", "Game/ORU/Binaries", "/games/Game/ORU/Binaries"},
      {"/games/", "/Game//ORU/", "/games/Game/ORU"},
      {"/games/x", "../Game/./ORU", "/games/Game/ORU"},
      {"/", "../../a", "/a"},
      {"games", "../../a", "../a"},
      {"", "a/b", "a/b"},
      {"/games", "", "/games"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(foldPath(c.root, c.rel), c.want) << c.root << " + " << c.rel;
  }
}

// A fake install tree: <tmp>/Orunreach/Game/ORU/Binaries/Win64/<exe>.
class ClientSearch : public ::testing::Test {
 protected:
  // A second executable sits beside the client so the tests show that only the expected file name
  // counts.
  void SetUp() override {
    dir_.Write("Orunreach/" + std::string(clientRelPath), "MZ");
    dir_.Write("Orunreach/Game/ORU/Binaries/Win64/other.exe", "MZ");
  }
  std::string root() const { return dir_ / "Orunreach"; }
  std::string exe() const { return dir_ / ("Orunreach/" + std::string(clientRelPath)); }
  TempDir dir_;
};

// Whatever form the player pasted must give the same executable and the same root: the root, its
// parent folder, the executable, a quoted and padded copy, or the root with a trailing slash.
TEST_F(ClientSearch, FindsTheExecutableFromEveryAcceptedSetting) {
  const std::string settings[] = {
      root(),                                   // the game root
      dir_.path(),                              // the folder holding "Orunreach"
      exe(),                                    // the executable itself
      "  \"" + root() + "\"  ",                 // pasted with quotes and blanks
      root() + "/",
  };
  for (const auto& s : settings) {
    auto got = resolveClient(s);
    ASSERT_TRUE(got) << s << ": " << got.error().Text();
    EXPECT_EQ(*got, exe()) << s;
    auto r = clientRoot(s);
    ASSERT_TRUE(r) << s << ": " << r.error().Text();
    EXPECT_EQ(*r, root()) << s;
  }
}

// The file name matches in any letter case, and the returned path keeps the case found on disk.
TEST_F(ClientSearch, AcceptsTheNameInOtherLetterCase) {
  dir_.Write("Other/Game/ORU/Binaries/Win64/oruclient-win64-shipping.EXE", "MZ");
  std::string lower = dir_ / "Other/Game/ORU/Binaries/Win64/oruclient-win64-shipping.EXE";
  auto got = resolveClient(lower);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, lower);
  auto r = clientRoot(lower);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, dir_ / "Other");
}

// An empty setting, even after quotes are removed, asks for a folder. A wrong file or a missing
// folder names the cleaned path that was searched, and both functions must give identical text.
TEST_F(ClientSearch, Refusals) {
  struct Case {
    std::string setting, want;
  } cases[] = {
      {"", "choose where Orunreach is installed"},
      {" '' ", "choose where Orunreach is installed"},
      {"\"" + dir_ / "Orunreach/Game/ORU/Binaries/Win64/other.exe\" ",
       "no ORUClient-Win64-Shipping.exe found under " +
           dir_ / "Orunreach/Game/ORU/Binaries/Win64/other.exe"},
      {dir_ / "nowhere", "no ORUClient-Win64-Shipping.exe found under " + dir_ / "nowhere"},
  };
  for (const auto& c : cases) {
    auto got = resolveClient(c.setting);
    ASSERT_FALSE(got) << c.setting;
    EXPECT_EQ(got.error().Text(), c.want);
    auto r = clientRoot(c.setting);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

// A folder at the executable's exact relative path is not accepted, so the search checks what kind
// of entry it finds, not only its name.
TEST_F(ClientSearch, AFolderNamedLikeTheExecutableIsNoClient) {
  TempDir other;
  other.Write(std::string(clientRelPath) + "/inside", "");
  auto got = resolveClient(other.path());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "no ORUClient-Win64-Shipping.exe found under " + other.path());
}

// resolveClient accepts a correctly named executable anywhere, but clientRoot also needs the
// install layout above it.
TEST_F(ClientSearch, AnExecutableOutsideTheInstallLayoutHasNoRoot) {
  dir_.Write("loose/ORUClient-Win64-Shipping.exe", "MZ");
  std::string loose = dir_ / "loose/ORUClient-Win64-Shipping.exe";
  ASSERT_TRUE(resolveClient(loose));
  auto r = clientRoot(loose);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), loose + " is not inside an Orunreach install");
}

// Only the size matters: the two-byte file and one of expectedClientSize + 1 both get the note,
// exactly expectedClientSize gets none, and a missing file gives an empty note. truncate also
// grows a file.
TEST_F(ClientSearch, BuildNoteBySize) {
  const std::string note =
      "This is not the client build Oru: Morrow expects (ORU-CL-438018); it may not connect.";
  EXPECT_EQ(clientBuildNote(exe()), note);
  ASSERT_EQ(::truncate(exe().c_str(), expectedClientSize), 0);
  EXPECT_EQ(clientBuildNote(exe()), "");
  ASSERT_EQ(::truncate(exe().c_str(), expectedClientSize + 1), 0);
  EXPECT_EQ(clientBuildNote(exe()), note);
  EXPECT_EQ(clientBuildNote(dir_ / "missing.exe"), "");
}

// Double quotes allow backslash escapes, single quotes keep backslashes as they are, and adjacent
// pieces join into one word. Each invalid byte becomes U+FFFD, so an encoded surrogate gives three
// of them.
TEST(SplitCommandLine, Words) {
  using W = std::vector<std::string>;
  struct Case {
    std::string in;
    W want;
  } cases[] = {
      {"-a \"b c\" d\\ e ''", W{"-a", "b c", "d e", ""}},
      {"'x\\y'", W{"x\\y"}},
      {"\"a\\\"b\"", W{"a\"b"}},
      {"\"it's\" 'say \"hi\"'", W{"it's", "say \"hi\""}},
      {"a\"b c\"d", W{"ab cd"}},
      {"  \t\r\n ", W{}},
      {"", W{}},
      {"\"\"", W{""}},
      {"a\\\\b", W{"a\\b"}},
      {"a\\\nb", W{"a\nb"}},
      {"-opt=\xC3\xA9t\xC3\xA9", W{"-opt=\xC3\xA9t\xC3\xA9"}},
      {"a\xFF\xFE b", W{"a\xEF\xBF\xBD\xEF\xBF\xBD", "b"}},  // each invalid byte: U+FFFD
      {"\xED\xA0\x80", W{"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}},  // a surrogate is invalid
  };
  for (const auto& c : cases) {
    auto got = splitCommandLine(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(SplitCommandLine, Unfinished) {
  // In "x \"\\\"" the backslash escapes the closing quote, so the quote is left open.
  for (std::string in : {"\"never closed", "'never closed", "trailing\\", "x \"\\\""}) {
    auto got = splitCommandLine(in);
    ASSERT_FALSE(got) << in;
    EXPECT_EQ(got.error().Text(),
              "the launch options have an unclosed quote or a trailing backslash");
  }
}

}  // namespace
}  // namespace morrow::companion
