/*
 * Tests sealing and opening of secrets with a per-user key file and a machine-id file, both passed
 * as SealKeyFiles paths inside a temporary folder. Sealing creates a 32-byte, owner-only key, and
 * replaces a key of the wrong size. Opening only reads, and gives the same errDPAPI error for
 * every kind of failure. defaultSealKeyFiles picks the key path from XDG_DATA_HOME or HOME, using
 * only absolute values, and otherwise the password database's home.
 */
#include "platform/linux/seal.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/platform.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace morrow::platform {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

constexpr std::string_view kEntropy = "MorrowCompanionSeal01";

class SealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp.Write("machine-id", "0123456789abcdef0123456789abcdef\n");
    tmp.Write("other-machine-id", "fedcba9876543210fedcba9876543210\n");
    files = {tmp / "data/MorrowCompanion/seal.key", tmp / "machine-id"};
  }
  TempDir tmp;
  SealKeyFiles files;
};

// Masks with 07777, so 0600 also shows no setuid, setgid or sticky bit. A failed stat is not
// checked here and yields 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(SealTest, RoundTripMakesAnOwnerOnlySecret) {
  // Covers empty text, a short text, and 4096 bytes of 0xff.
  for (std::string plain : {std::string(), std::string("a refresh token"), std::string(4096, '\xff')}) {
    auto sealed = sealWith(files, plain, kEntropy);
    ASSERT_TRUE(sealed) << sealed.error().Text();
    EXPECT_EQ(sealed->find("refresh"), std::string::npos);
    auto opened = openWith(files, *sealed, kEntropy);
    ASSERT_TRUE(opened) << opened.error().Text();
    EXPECT_EQ(*opened, plain);
  }
  // The first seal created the key file, 32 bytes long.
  EXPECT_EQ(tmp.Read("data/MorrowCompanion/seal.key").size(), 32u);
  EXPECT_EQ(modeOf(files.secret), 0600u);
  EXPECT_EQ(modeOf(tmp / "data/MorrowCompanion"), 0700u);
  // Two seals of one text differ (fresh nonce each time).
  EXPECT_NE(*sealWith(files, "x", kEntropy), *sealWith(files, "x", kEntropy));
}

TEST_F(SealTest, OpeningFailsWithAnythingChanged) {
  auto sealed = sealWith(files, "a refresh token", kEntropy);
  ASSERT_TRUE(sealed);
  std::string flipped = *sealed;
  // Flips the lowest bit of the middle byte of the sealed text.
  flipped[flipped.size() / 2] ^= 0x01;
  TempDir otherUser;
  SealKeyFiles otherSecret = {otherUser / "seal.key", files.machineId};
  // Sealing creates a second key under the same machine id, so the "another user's secret" case
  // differs only in the key.
  ASSERT_TRUE(sealWith(otherSecret, "make the secret", kEntropy));

  struct Case {
    const char* name;
    SealKeyFiles files;
    std::string sealed;
    std::string_view entropy;
  } cases[] = {
      {"other entropy", files, *sealed, "MorrowCompanionSeal02"},
      {"another machine id", {files.secret, tmp / "other-machine-id"}, *sealed, kEntropy},
      {"another user's secret", otherSecret, *sealed, kEntropy},
      {"one changed byte", files, flipped, kEntropy},
      {"truncated", files, sealed->substr(0, 20), kEntropy},
      {"no machine id", {files.secret, tmp / "missing"}, *sealed, kEntropy},
      {"no secret yet", {tmp / "nowhere/seal.key", files.machineId}, *sealed, kEntropy},
  };
  for (const auto& c : cases) {
    auto opened = openWith(c.files, c.sealed, c.entropy);
    ASSERT_FALSE(opened) << c.name;
    // Every case gives one text and kind, so the caller cannot tell which input differed.
    EXPECT_EQ(opened.error().Text(), "windows data protection failed") << c.name;
    EXPECT_TRUE(opened.error().Is(errDPAPI)) << c.name;
  }
  // Opening never makes a secret.
  EXPECT_FALSE(tmp.Exists("nowhere/seal.key"));
}

// This user's home folder as the password database has it.
std::string passwdHome() {
  struct passwd* pw = getpwuid(getuid());
  // Gives an empty string when there is no entry or no home; the test then requires an absolute
  // path.
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

TEST_F(SealTest, DefaultFilesFollowXdgDataHome) {
  {
    ScopedEnv env("XDG_DATA_HOME", tmp / "xdg");
    EXPECT_EQ(defaultSealKeyFiles().secret, tmp / "xdg/MorrowCompanion/seal.key");
    // protect and unprotect use the default files, which follow XDG_DATA_HOME here.
    auto sealed = protect("token", kEntropy);
    ASSERT_TRUE(sealed);
    EXPECT_TRUE(tmp.Exists("xdg/MorrowCompanion/seal.key"));
    EXPECT_EQ(*unprotect(*sealed, kEntropy), "token");
  }
  const std::string home = passwdHome();
  ASSERT_TRUE(home.starts_with("/")) << home;
  using Env = std::optional<std::string>;
  struct Case {
    Env xdg, home;
    std::string want;
  } cases[] = {
      {std::nullopt, tmp / "home", tmp / "home/.local/share/MorrowCompanion/seal.key"},
      // Neither set: the password database's home, never the working folder.
      {std::nullopt, std::nullopt, home + "/.local/share/MorrowCompanion/seal.key"},
      {"", "", home + "/.local/share/MorrowCompanion/seal.key"},
      // Relative paths are no base either.
      {"data", "somewhere", home + "/.local/share/MorrowCompanion/seal.key"},
      {"data", tmp / "home", tmp / "home/.local/share/MorrowCompanion/seal.key"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    // Setting a variable to nullopt unsets it. Empty and relative values are not used as a base:
    // with both unusable, the password database's home is used.
    env.Set("XDG_DATA_HOME", c.xdg);
    env.Set("HOME", c.home);
    EXPECT_EQ(defaultSealKeyFiles().secret, c.want)
        << c.xdg.value_or("(unset)") << " " << c.home.value_or("(unset)");
  }
}

TEST_F(SealTest, ASecretOfTheWrongSizeIsReplacedBySealing) {
  for (std::string broken : {std::string(), std::string("short"), std::string(33, 'x')}) {
    tmp.Write("data/MorrowCompanion/seal.key", broken);
    // The sizes 0, 5 and 33 all differ from 32. The key is made 0644 so the test can see that
    // sealing writes the new key back as 0600.
    ASSERT_EQ(::chmod(files.secret.c_str(), 0644), 0);
    // Opening never makes or mends a secret.
    auto unopened = openWith(files, std::string(40, 'x'), kEntropy);
    EXPECT_FALSE(unopened) << broken.size();
    // The failed open left the broken key as it was.
    EXPECT_EQ(tmp.Read("data/MorrowCompanion/seal.key"), broken);

    auto sealed = sealWith(files, "token", kEntropy);
    ASSERT_TRUE(sealed) << broken.size();
    const std::string secret = tmp.Read("data/MorrowCompanion/seal.key");
    EXPECT_EQ(secret.size(), 32u);
    EXPECT_EQ(modeOf(files.secret), 0600u);
    EXPECT_EQ(*openWith(files, *sealed, kEntropy), "token");
    // The new secret stays: the next seal uses it.
    ASSERT_TRUE(sealWith(files, "again", kEntropy));
    EXPECT_EQ(tmp.Read("data/MorrowCompanion/seal.key"), secret);
  }
  // Nothing but the secret is left in its folder.
  EXPECT_EQ(listDir(tmp / "data/MorrowCompanion").value(), std::vector<std::string>{"seal.key"});
}

}  // namespace
}  // namespace morrow::platform
