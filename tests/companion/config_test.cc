/*
 * Tests the companion settings file. This covers where its folder lies, how loadConfig creates,
 * completes and saves it, and how ConfigRecord is written to and read from JSON. It also covers
 * the one-time copy from a legacy folder, the sealed refresh token, and what happens after failed
 * writes and under changes from many threads. The loaded object changes through change, setSignIn
 * and signOut, each of which saves the file, while snapshot returns the record held in memory.
 * Every test runs with HOME and the XDG folders pointed into a fresh temporary folder.
 */
#include "companion/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "build_config.h"
#include "core/text.h"
#include "platform/file.h"
#include "platform/linux/seal.h"
#include "support/file_size_limit.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace morrow::companion {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

// Every per-user folder points into a fresh temporary folder.
class ConfigTest : public ::testing::Test {
 protected:
  // All three are set so no test reads or writes the real user's files. The seal key also lives
  // under XDG_DATA_HOME, which FailedSealingChangesNothing relies on.
  ConfigTest() {
    env.Set("HOME", tmp / "home");
    env.Set("XDG_CONFIG_HOME", tmp / "config");
    env.Set("XDG_DATA_HOME", tmp / "data");
  }
  std::string dir() const { return tmp / "config/MorrowCompanion"; }
  std::string file() const { return tmp.Read("config/MorrowCompanion/config.json"); }
  void writeFile(std::string_view text) const { tmp.Write("config/MorrowCompanion/config.json", text); }

  TempDir tmp;
  ScopedEnv env;
};

// With XDG_CONFIG_HOME and HOME both unset, both folders fall back to relative paths with no base.
TEST_F(ConfigTest, Folders) {
  EXPECT_EQ(configDir(), dir());
  EXPECT_EQ(legacyConfigDir(), tmp / "config/OruMorrow/Companion");
  ScopedEnv none;
  none.Set("XDG_CONFIG_HOME", std::nullopt);
  none.Set("HOME", std::nullopt);
  EXPECT_EQ(configDir(), "MorrowCompanion");
  EXPECT_EQ(legacyConfigDir(), "OruMorrow/Companion");
}

// A first load saves only the site, login, realm and a new 32-hex-digit installation id. The file
// is readable only by its owner (0600) inside a 0700 folder. Loading the same folder again keeps
// the id, while another folder gets a different one.
TEST_F(ConfigTest, FirstStartWritesOnlyTheDefaultsAndAnId) {
  auto cfg = loadConfig();
  ASSERT_TRUE(cfg) << cfg.error().Text();
  std::string id = (*cfg)->snapshot().InstallationID;
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  EXPECT_EQ(file(), fmt::format("{{\n  \"site\": \"{}\",\n  \"login\": \"{}\",\n  \"realm\": \"morrow\",\n"
                                "  \"installationId\": \"{}\"\n}}",
                                build::site, build::login, id));
  struct stat st {};
  stat((*cfg)->path().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  stat(dir().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The id stays for the life of the file; two installations differ.
  EXPECT_EQ((*loadConfig())->snapshot().InstallationID, id);
  TempDir other;
  EXPECT_NE((*loadConfig(other.path()))->snapshot().InstallationID, id);
}

// Keys come in a fixed order with two-space indentation, and backslashes and quotes are escaped.
// Empty strings and false flags are left out, except installationId, which appears even when
// empty. Bytes that are not UTF-8 are saved as U+FFFD, so the file stays valid JSON.
TEST_F(ConfigTest, EncodingKeepsFieldOrderAndLeavesOutEmptyKeys) {
  ConfigRecord r;
  r.Site = "https://a.example";
  r.Login = "l:1";
  r.LoginPlaintext = true;
  r.Realm = "r";
  r.InstallationID = "id";
  r.ClientPath = "C:\\Games\\\"Oru\"";
  r.Runner = "proton";
  r.ProtonPath = "/p";
  r.WinePrefix = "/w";
  r.LaunchOptions = "-x";
  r.AccountID = "7";
  r.AccountName = "Ann";
  r.RefreshToken = "dG9r";
  EXPECT_EQ(encodeConfig(r),
            "{\n  \"site\": \"https://a.example\",\n  \"login\": \"l:1\",\n  \"loginPlaintext\": true,\n"
            "  \"realm\": \"r\",\n  \"installationId\": \"id\",\n  \"clientPath\": \"C:\\\\Games\\\\\\\"Oru\\\"\",\n"
            "  \"runner\": \"proton\",\n  \"protonPath\": \"/p\",\n  \"winePrefix\": \"/w\",\n"
            "  \"launchOptions\": \"-x\",\n  \"accountId\": \"7\",\n  \"accountName\": \"Ann\",\n"
            "  \"refreshToken\": \"dG9r\"\n}");
  EXPECT_EQ(*decodeConfig(encodeConfig(r)), r);
  EXPECT_EQ(encodeConfig(ConfigRecord{}), "{\n  \"installationId\": \"\"\n}");
  // A path that is not UTF-8 is still saved.
  r.ClientPath = "/games/\xff";
  EXPECT_NE(encodeConfig(r).find("\"/games/\xef\xbf\xbd\""), std::string::npos);
}

// Key names match in any letter case, unknown keys and null values are ignored, and a top-level
// null decodes to an empty record. A value of the wrong type names the field and both types. Text
// that is not JSON fails with a message starting "json: ".
TEST_F(ConfigTest, Decoding) {
  struct Case {
    const char* text;
    const char* err;  // "" for success
    ConfigRecord want;
  };
  ConfigRecord mixed;
  mixed.Site = "s";
  mixed.LoginPlaintext = true;
  mixed.ClientPath = "c";
  // A path saved by hand in another encoding: each bad byte reads as U+FFFD.
  ConfigRecord latin1;
  latin1.ClientPath = "/games/caf\xef\xbf\xbd";
  latin1.Realm = "r\xef\xbf\xbd\xef\xbf\xbd";
  const Case cases[] = {
      {R"({"SITE":"s","loginplaintext":true,"ClientPath":"c","unknown":[1],"realm":null})", "", mixed},
      {R"({"loginPlaintext":false,"clientPath":""})", "", {}},
      {"{}", "", {}},
      {"null", "", {}},
      {" null\n", "", {}},
      {"{\"clientPath\":\"/games/caf\xe9\",\"realm\":\"r\xff\xfe\"}", "", latin1},
      {R"({"realm":5})", "json: cannot unmarshal number into field \"realm\" of type string", {}},
      {R"({"loginPlaintext":"yes"})", "json: cannot unmarshal string into field \"loginPlaintext\" of type bool", {}},
      {"not json", "json: ", {}},
      {"", "json: ", {}},
      {"[]", "json: cannot unmarshal array into an object", {}},
  };
  for (const auto& c : cases) {
    auto r = decodeConfig(c.text);
    // An empty err marks a case that must succeed. Errors are matched by prefix only, so the
    // parser's detail after it may vary.
    if (!*c.err) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_TRUE(r.error().Text().starts_with(c.err)) << c.text << ": " << r.error().Text();
    }
  }
}

// A file that does not decode makes loading fail. The file is left byte for byte as it was, and
// nothing else is written beside it. The second text is valid JSON but has a realm of the wrong
// type.
TEST_F(ConfigTest, ABadFileFailsLoadingAndStaysUntouched) {
  for (const char* text : {"{\"site\": ", "{\"port\": 1, \"realm\": true}"}) {
    writeFile(text);
    auto cfg = loadConfig();
    ASSERT_FALSE(cfg) << text;
    EXPECT_TRUE(cfg.error().Text().starts_with("json: ")) << cfg.error().Text();
    EXPECT_EQ(file(), text);
    EXPECT_EQ(platform::listDir(dir()).value(), std::vector<std::string>{"config.json"});
  }
}

// Missing keys are filled from the build defaults and saved, and stored values are kept. A false
// loginPlaintext is dropped from the rewritten file.
TEST_F(ConfigTest, LoadingCompletesAndKeepsStoredValues) {
  writeFile(R"({"site":"https://other.example","realm":"Discovery","clientPath":"/games","loginPlaintext":false})");
  auto cfg = loadConfig();
  ASSERT_TRUE(cfg);
  ConfigRecord r = (*cfg)->snapshot();
  EXPECT_EQ(r.Site, "https://other.example");
  EXPECT_EQ(r.Login, build::login);
  EXPECT_EQ(r.Realm, "Discovery");  // another site's realm is the player's choice
  EXPECT_EQ(r.ClientPath, "/games");
  EXPECT_EQ(file().find("loginPlaintext"), std::string::npos);
}

// A discovery realm in any letter case becomes the default realm only on the built-in site, with
// trailing slashes ignored. An empty site is filled with that default first, so it counts too. A
// similar name such as discovery2, or any other site, keeps the stored realm.
TEST_F(ConfigTest, DiscoveryOnTheDefaultSiteBecomesMorrow) {
  struct Case {
    std::string site, realm, want;
  } cases[] = {
      {std::string(build::site) + "/", "Discovery", "morrow"},
      {std::string(build::site) + "//", "DISCOVERY", "morrow"},
      {"", "discovery", "morrow"},  // the default fills in first
      {std::string(build::site), "discovery2", "discovery2"},
      {"https://other.example", "discovery", "discovery"},
  };
  for (const auto& c : cases) {
    ConfigRecord stored;
    stored.Site = c.site;
    stored.Realm = c.realm;
    stored.InstallationID = "id";
    writeFile(encodeConfig(stored));
    auto cfg = loadConfig();
    ASSERT_TRUE(cfg);
    EXPECT_EQ((*cfg)->snapshot().Realm, c.want) << c.site << " " << c.realm;
  }
}

// Migration copies config.json and the three update files byte for byte, leaves out the update
// cache, and leaves the legacy files where they were. Loading afterwards keeps the copied client
// path and fills the empty installation id.
TEST_F(ConfigTest, MigrationCopiesTheFourFilesOnce) {
  const std::string legacy = "config/OruMorrow/Companion/";
  const char* files[] = {"config.json", "updates/manifest.json", "updates/manifest.json.sig",
                         "updates/content-state.json"};
  for (const char* f : files) tmp.Write(legacy + f, std::string("bytes of ") + f + "\r\n\xff");
  tmp.Write(legacy + "updates/cache/patch", "not copied");
  tmp.Write(legacy + "config.json", R"({"clientPath": "/old/games" , "installationId": ""})");

  migrateConfig();
  for (const char* f : files) {
    EXPECT_EQ(tmp.Read("config/MorrowCompanion/" + std::string(f)), tmp.Read(legacy + f)) << f;
  }
  EXPECT_FALSE(tmp.Exists("config/MorrowCompanion/updates/cache"));
  EXPECT_TRUE(tmp.Exists(legacy + "config.json"));  // left where it was

  auto cfg = loadConfig();
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)->snapshot().ClientPath, "/old/games");
  EXPECT_EQ((*cfg)->snapshot().InstallationID.size(), 32u);

  // With a current file present the legacy folder is ignored, newer or not.
  tmp.Write(legacy + "updates/manifest.json", "newer");
  tmp.Write(legacy + "config.json", R"({"clientPath": "/newer"})");
  migrateConfig();
  EXPECT_EQ(tmp.Read("config/MorrowCompanion/updates/manifest.json"), "bytes of updates/manifest.json\r\n\xff");
  EXPECT_EQ((*loadConfig())->snapshot().ClientPath, "/old/games");
}

// With no legacy config.json and a file blocking the updates folder, migration writes nothing. The
// blocking file is left as it was.
TEST_F(ConfigTest, MigrationSkipsWhatItCannotCopy) {
  const std::string legacy = "config/OruMorrow/Companion/";
  tmp.Write(legacy + "updates/manifest.json", "m");
  tmp.Write("config/MorrowCompanion/updates", "a file where the folder should be");
  migrateConfig();  // no config.json in the legacy folder, and updates/ cannot be made
  EXPECT_FALSE(tmp.Exists("config/MorrowCompanion/config.json"));
  EXPECT_EQ(tmp.Read("config/MorrowCompanion/updates"), "a file where the folder should be");
}

// setSignIn saves the account id and name in plain text. The token is saved only sealed and
// Base64-encoded, so its text never shows in the file. Re-encoding the decoded token must give the
// same text, so it is canonical Base64. signOut clears the account and the token but keeps the
// installation id and the launch settings.
TEST_F(ConfigTest, SignInSealsTheTokenAndSignOutKeepsTheRest) {
  auto cfg = *loadConfig();
  // change returns an Error that tests false on success, so ASSERT_FALSE checks that the save
  // succeeded.
  ASSERT_FALSE(cfg->change([](ConfigRecord& r) {
    r.ClientPath = "/games";
    r.Runner = "wine";
    r.LaunchOptions = "-windowed";
  }));
  const std::string id = cfg->snapshot().InstallationID;

  ASSERT_FALSE(cfg->setSignIn("42", "Ann", "the-refresh-token"));
  EXPECT_EQ(cfg->refreshToken(), "the-refresh-token");
  EXPECT_EQ(file().find("the-refresh-token"), std::string::npos);
  auto stored = *decodeConfig(file());
  EXPECT_EQ(stored.AccountID, "42");
  EXPECT_EQ(stored.AccountName, "Ann");
  EXPECT_EQ(core::Base64(*core::Unbase64(stored.RefreshToken)), stored.RefreshToken);
  // A second process (a later start) reads it back.
  EXPECT_EQ((*loadConfig())->refreshToken(), "the-refresh-token");

  ASSERT_FALSE(cfg->signOut());
  EXPECT_EQ(cfg->refreshToken(), "");
  stored = *decodeConfig(file());
  EXPECT_EQ(stored.AccountID, "");
  EXPECT_EQ(stored.RefreshToken, "");
  EXPECT_EQ(stored.InstallationID, id);
  EXPECT_EQ(stored.ClientPath, "/games");
  EXPECT_EQ(stored.Runner, "wine");
  EXPECT_EQ(stored.LaunchOptions, "-windowed");
}

// Each stored token that cannot be decoded or unsealed reads as no token, while loading still
// succeeds. The cases are text that is not Base64, a token sealed with another key file, a sealed
// value with one bit flipped, and bare Base64 text.
TEST_F(ConfigTest, AnUnreadableStoredTokenReadsAsNone) {
  platform::SealKeyFiles otherKey = {tmp / "other/seal.key", platform::defaultSealKeyFiles().machineId};
  auto foreign = platform::sealWith(otherKey, "token", build::sealEntropy);
  ASSERT_TRUE(foreign);
  auto sealedHere = protect("token");
  ASSERT_TRUE(sealedHere);
  std::string damaged = *sealedHere;
  damaged.back() ^= 1;

  for (const std::string& stored : {std::string("not base64!"), core::Base64(*foreign),
                                     core::Base64(damaged), std::string("dG9rZW4=")}) {
    ConfigRecord r;
    r.AccountID = "42";
    r.RefreshToken = stored;
    writeFile(encodeConfig(r));
    auto cfg = loadConfig();
    ASSERT_TRUE(cfg);
    EXPECT_EQ((*cfg)->refreshToken(), "") << stored;
    // The text stays until a sign-in or sign-out replaces it.
    EXPECT_EQ(decodeConfig(file())->RefreshToken, stored);
  }
}

// A limit on file size makes the write of the temporary "<path>.tmp-" file fail, and the old file
// is left as it was. The change is still kept in memory. A load in the same state fails, because
// it cannot save what it completed.
TEST_F(ConfigTest, AFailedWriteLeavesThePreviousFile) {
  auto cfg = *loadConfig();
  const std::string before = file();
  auto failsToWrite = [&](const Error& err) {
    return err.Text().starts_with("write " + cfg->path() + ".tmp-") &&
           err.Text().ends_with(": file too large");
  };
  {
    // No file may grow past a few bytes: the write of the new file fails.
    testsupport::FileSizeLimit limit(16);
    auto err = cfg->change([](ConfigRecord& r) { r.ClientPath = "/new"; });
    EXPECT_TRUE(failsToWrite(err)) << err.Text();
    EXPECT_EQ(file(), before);
    EXPECT_EQ(cfg->snapshot().ClientPath, "/new");  // kept in memory
    // Loading fails the same way when it cannot save.
    auto loaded = loadConfig();
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(failsToWrite(loaded.error())) << loaded.error().Text();
  }
  EXPECT_EQ(file(), before);
  // Nothing of the failed saves is left beside the file.
  EXPECT_EQ(platform::listDir(dir()).value(), std::vector<std::string>{"config.json"});
}

// Putting a folder where the seal key file was makes sealing fail. setSignIn then keeps both the
// account in memory and the file unchanged, unlike change, which keeps its edit in memory after a
// failed write.
TEST_F(ConfigTest, FailedSealingChangesNothing) {
  auto cfg = *loadConfig();
  ASSERT_FALSE(cfg->setSignIn("1", "a", "t"));
  const std::string before = file();
  // A secret that cannot be read cannot seal: a folder stands in its place.
  const std::string secret = tmp / "data/MorrowCompanion/seal.key";
  ASSERT_EQ(::unlink(secret.c_str()), 0);
  ASSERT_EQ(::mkdir(secret.c_str(), 0700), 0);
  auto err = cfg->setSignIn("2", "b", "u");
  EXPECT_EQ(err.Text(), "windows data protection failed");
  EXPECT_EQ(cfg->snapshot().AccountID, "1");
  EXPECT_EQ(file(), before);
}

// Four threads each make 25 changes and take snapshots. Afterwards the file must decode and equal
// the record in memory, so the last save written matches the last change kept.
TEST_F(ConfigTest, ChangesAndSavesFromManyThreads) {
  auto cfg = *loadConfig();
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        (void)cfg->change([&](ConfigRecord& r) { r.LaunchOptions = fmt::format("-t{} -i{}", t, i); });
        (void)cfg->snapshot();
      }
    });
  }
  // Clearing the jthreads joins them, so every change has finished before the file is read.
  threads.clear();
  auto stored = decodeConfig(file());
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, cfg->snapshot());
}

}  // namespace
}  // namespace morrow::companion
