// The seam's promises that hold alike on every system, run on Linux and, in
// the Windows build, under Wine: data protection, the single-instance
// object, the byte lock, and files under the configuration base.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/path.h"
#include "core/text.h"
#include "platform/file.h"
#include "platform/file_lock.h"
#include "platform/platform.h"
#include "support/temp_dir.h"
#ifndef _WIN32
#include "support/scoped_env.h"
#endif

namespace morrow::platform {
namespace {

using testsupport::TempDir;

// Linux keeps its sealing secret and its instance lock files under the
// user's folders: each test points them into its own temporary folder.
// Windows keeps both in the system.
class SeamTest : public ::testing::Test {
 protected:
  TempDir tmp_;
#ifndef _WIN32
  testsupport::ScopedEnv env_;
  void SetUp() override {
    env_.Set("XDG_DATA_HOME", tmp_ / "data");
    env_.Set("XDG_RUNTIME_DIR", tmp_ / "run");
  }
#endif
  // A mutex name of this test's own: tests run at once never meet.
  std::string uniqueName() const { return "Local\\MorrowCompanionTest-" + core::Hex(core::RandomBytes(6)); }
};

TEST_F(SeamTest, SealOpensOnlyWithItsEntropyAndUntouched) {
  const std::string entropy = "MorrowCompanionSeal01";
  const std::string secret = std::string("refresh-token\0with a NUL", 24);
  auto sealed = protect(secret, entropy);
  ASSERT_TRUE(sealed) << sealed.error().Text();
  EXPECT_EQ(sealed->find("refresh-token"), std::string::npos) << "the plain text shows through";

  auto opened = unprotect(*sealed, entropy);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(*opened, secret);

  struct Case {
    const char* name;
    std::string blob;
    std::string entropy;
  };
  // Changed bytes in the sealed text's closing part, which every system's
  // seal authenticates (its checksum and the ciphertext before it).
  auto flipped = [&](size_t fromEnd) {
    std::string b = *sealed;
    b[b.size() - fromEnd] ^= 0x40;
    return b;
  };
  const Case refused[] = {
      {"other entropy", *sealed, "MorrowCompanionSeal02"},
      {"no entropy", *sealed, ""},
      {"last byte changed", flipped(1), entropy},
      {"17th byte from the end changed", flipped(17), entropy},
      {"ciphertext byte changed", flipped(sealed->size() / 4), entropy},
      {"cut short", sealed->substr(0, sealed->size() - 1), entropy},
      {"empty", "", entropy},
  };
  for (const auto& c : refused) {
    auto r = unprotect(c.blob, c.entropy);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(errDPAPI)) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r.error().Text(), "windows data protection failed") << c.name;
  }
}

TEST_F(SeamTest, SecondInstanceObjectIsNotHeldUntilTheFirstCloses) {
  const std::string name = uniqueName();
  auto first = createInstanceMutex(name, tmp_.path());
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->Held());

  auto second = createInstanceMutex(name, tmp_.path());
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_FALSE(second->Held()) << "the object was taken twice";

  first->Close();
  EXPECT_FALSE(first->Held());
  auto third = createInstanceMutex(name, tmp_.path());
  ASSERT_TRUE(third) << third.error().Text();
  EXPECT_TRUE(third->Held()) << "closing did not give the object up";
}

TEST_F(SeamTest, ByteLockRefusesASecondHolderUntilReleased) {
  const std::string path = tmp_ / "content.lock";
  auto a = ByteLock::Open(path);
  auto b = ByteLock::Open(path);
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b) << b.error().Text();

  auto got = a->TryLock();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(*got);
  got = b->TryLock();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_FALSE(*got) << "a second open took a held lock";

  a->Unlock();
  got = b->TryLock();
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got) << "unlock did not free the byte";

  b->Close();  // closing frees a held lock too
  got = a->TryLock();
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);

  ByteLock closed;
  auto bad = closed.TryLock();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "lock: bad file descriptor");
}

TEST_F(SeamTest, ConfigurationBaseHoldsAReplacedFileWhole) {
#ifdef _WIN32
  // The roaming application-data folder of the user.
  const std::string base = configBase();
  ASSERT_FALSE(base.empty());
  EXPECT_NE(base.find("AppData"), std::string::npos) << base;
  EXPECT_NE(base.find("Roaming"), std::string::npos) << base;
  const std::string dir = core::joinPath(base, "MorrowCompanionTest-" + core::Hex(core::RandomBytes(6)));
#else
  testsupport::ScopedEnv config("XDG_CONFIG_HOME", tmp_ / "config");
  EXPECT_EQ(configBase(), tmp_ / "config");
  const std::string dir = core::joinPath(configBase(), "MorrowCompanion");
#endif
  ASSERT_FALSE(makeDirs(dir)) << dir;
  const std::string file = core::joinPath(dir, "config.json");
  ASSERT_FALSE(writeFileAtomic(file, "{\"site\":\"old\"}"));
  ASSERT_FALSE(writeFileAtomic(file, "{\"site\":\"new\"}"));
  auto read = readFile(file);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(*read, "{\"site\":\"new\"}");
  auto names = listDir(dir);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"config.json"}) << "a temporary file stayed behind";

  // A read of outside input stops at its limit.
  auto limited = readFile(file, 14);
  ASSERT_TRUE(limited) << limited.error().Text();
  EXPECT_EQ(*limited, "{\"site\":\"new\"}");
  auto tooLarge = readFile(file, 13);
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().Text(), "read " + file + ": larger than 13 bytes");

  auto missing = readFile(core::joinPath(dir, "absent.json"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(core::ErrNotExist)) << missing.error().Text();
  EXPECT_EQ(missing.error().Text(),
            "open " + core::joinPath(dir, "absent.json") + ": no such file or directory");

  EXPECT_FALSE(remove(file));
  std::error_code ec;
  std::filesystem::remove(dir, ec);
}

TEST(SamePathTest, FollowsTheSystemsLetterCase) {
  EXPECT_TRUE(samePath("C:/Games/Orunreach", "C:/Games/Orunreach"));
  EXPECT_FALSE(samePath("C:/Games/Orunreach", "C:/Games/Orunreach2"));
#ifdef _WIN32
  EXPECT_TRUE(samePath("C:/Games/Orunreach", "c:/GAMES/orunreach"));
#else
  EXPECT_FALSE(samePath("/games/Orunreach", "/games/orunreach"));
#endif
}

}  // namespace
}  // namespace morrow::platform
