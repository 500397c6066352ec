// Launch plans on Linux over fake Steam installations in a temporary home:
// Steam roots and libraries, app manifests, Proton builds with their
// "proton" script, and fake umu-run, wine and wrapper programs on a PATH of
// the test's own (so nothing installed on this machine takes part).
#include "companion/launch.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "companion/key_values.h"
#include "companion/steam_library.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace morrow::companion {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;
using Words = std::vector<std::string>;

constexpr const char* kExeRel = "Game/ORU/Binaries/Win64/ORUClient-Win64-Shipping.exe";
const Words kArgs = {"-LauncherTetherPort=4711", "-OnlineServices=Morrow"};

class LaunchPlanTest : public ::testing::Test {
 protected:
  LaunchPlanTest() {
    env.Set("HOME", home());
    env.Set("XDG_DATA_HOME", dir / "data");
    env.Set("PATH", dir / "bin");
    for (const char* name : {"STEAM_DIR", "STEAM_EXTRA_COMPAT_TOOLS_PATHS", "GAMEID"}) {
      env.Set(name, std::nullopt);
    }
  }

  std::string home() const { return dir / "home"; }
  std::string root() const { return home() + "/.local/share/Steam"; }

  // A program on the test's PATH.
  void tool(const std::string& name) {
    dir.Write("bin/" + name, "#!/bin/sh\nexit 0\n");
    ::chmod((dir / ("bin/" + name)).c_str(), 0755);
  }
  // A Proton build: a folder with a "proton" script.
  std::string proton(const std::string& folder) {
    std::filesystem::create_directories(folder);
    dir.Write(std::filesystem::relative(folder + "/proton", dir.path()).string(), "#!/usr/bin/env python3\n");
    return folder;
  }
  // A Windows client installed by Steam in `library` under common/<installdir>.
  std::string steamGame(const std::string& library, const std::string& appId,
                        const std::string& installDir) {
    write(library + "/steamapps/appmanifest_" + appId + ".acf",
          "\"AppState\"\n{\n\t\"appid\"\t\t\"" + appId + "\"\n\t\"installdir\"\t\t\"" + installDir +
              "\"\n}\n");
    return windowsClient(library + "/steamapps/common/" + installDir);
  }
  // A Windows client (not an ELF program) under a game root.
  std::string windowsClient(const std::string& gameRoot) {
    std::string exe = gameRoot + "/" + kExeRel;
    write(exe, "MZ\x90");
    ::chmod(exe.c_str(), 0755);  // Windows files on Linux disks often carry the bit
    return exe;
  }
  void write(const std::string& abs, const std::string& data) {
    dir.Write(std::filesystem::relative(abs, dir.path()).string(), data);
  }

  core::Result<LaunchPlan> plan(const std::string& exe, const std::string& options = "") {
    cfg.LaunchOptions = options;
    return planLaunch(cfg, exe, kArgs);
  }

  TempDir dir;
  ScopedEnv env;
  ConfigRecord cfg;
};

// A plan's command with the fixed client arguments appended.
Words with(Words command) {
  command.insert(command.end(), kArgs.begin(), kArgs.end());
  return command;
}

TEST_F(LaunchPlanTest, ANativeClientRunsDirectly) {
  for (std::string head : {std::string("\x7f" "ELF\x02\x01", 6), std::string("#!/bin/sh\n")}) {
    std::string exe = dir / ("native/" + std::string(kExeRel));
    write(exe, head);
    ::chmod(exe.c_str(), 0755);
    auto p = plan(exe);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->command(), with({exe}));
    EXPECT_EQ(p->via, "the client directly");
    EXPECT_EQ(p->dir, dir / "native/Game/ORU/Binaries/Win64");
    EXPECT_TRUE(p->env.empty());
    EXPECT_TRUE(p->folders.empty());
  }
}

TEST_F(LaunchPlanTest, ASteamGameRunsThroughTheNewestProtonInItsPrefix) {
  std::string exe = steamGame(root(), "2310", "Orunreach");
  proton(root() + "/steamapps/common/Proton 8.0");
  std::string newest = proton(root() + "/steamapps/common/Proton 9.0");
  proton(root() + "/steamapps/common/Proton 10.0 without script");
  std::filesystem::remove(root() + "/steamapps/common/Proton 10.0 without script/proton");
  tool("umu-run");  // Steam's own Proton comes first
  tool("wine");

  auto p = plan(exe);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->command(), with({newest + "/proton", "waitforexitandrun", exe}));
  EXPECT_EQ(p->env, (Words{"STEAM_COMPAT_CLIENT_INSTALL_PATH=" + root(),
                           "STEAM_COMPAT_DATA_PATH=" + root() + "/steamapps/compatdata/2310"}));
  EXPECT_EQ(p->via, "Proton 9.0 (Steam)");
  EXPECT_EQ(p->dir, root() + "/steamapps/common/Orunreach/Game/ORU/Binaries/Win64");
  EXPECT_TRUE(p->folders.empty());

  // A compatibility tool the player added is newer still.
  std::string ge = proton(root() + "/compatibilitytools.d/GE-Proton10-1");
  proton(root() + "/compatibilitytools.d/GE-Proton9-27");
  p = plan(exe);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->program, ge + "/proton");
  EXPECT_EQ(p->via, "GE-Proton10-1 (Steam)");

  // So is one in a folder that STEAM_EXTRA_COMPAT_TOOLS_PATHS names.
  std::string extra = proton(dir / "tools/GE-Proton10-4");
  env.Set("STEAM_EXTRA_COMPAT_TOOLS_PATHS", dir / "nowhere" + ":" + (dir / "tools"));
  p = plan(exe);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->program, extra + "/proton");

  // ProtonPath wins over every one found, named by its folder or its script.
  std::string chosen = proton(dir / "my proton");
  cfg.ProtonPath = chosen;
  p = plan(exe);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->program, chosen + "/proton");
  EXPECT_EQ(p->via, "my proton (Steam)");
  cfg.ProtonPath = chosen + "/proton";
  p = plan(exe);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->program, chosen + "/proton");
  // One without its script is the player's mistake to hear about.
  cfg.ProtonPath = dir / "empty";
  p = plan(exe);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "the Proton folder " + (dir / "empty") +
                                  " holds no proton script; choose a Proton folder in Settings");
}

TEST_F(LaunchPlanTest, LibrariesComeFromEachRootsList) {
  // The current form of the list, and the old one, in two roots: the game
  // lies in a library that only a list names; Proton in the root.
  std::string flatpak = home() + "/.var/app/com.valvesoftware.Steam/data/Steam";
  std::filesystem::create_directories(root() + "/steamapps");
  std::filesystem::create_directories(flatpak + "/steamapps");
  write(root() + "/steamapps/libraryfolders.vdf",
        "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + root() +
            "\"\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" + (dir / "games/SteamLibrary") +
            "\"\n\t\t\"apps\" { \"2310\" \"1\" }\n\t}\n}\n");
  write(flatpak + "/steamapps/libraryfolders.vdf",
        "\"LibraryFolders\"\n{\n\t\"TimeNextStatsReport\"\t\t\"1700000000\"\n\t\"1\"\t\t\"" +
            (dir / "old/Library") + "\"\n}\n");
  std::string newest = proton(root() + "/steamapps/common/Proton 9.0");

  std::string exe = steamGame(dir / "games/SteamLibrary", "2310", "Orunreach");
  auto p = plan(exe);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->program, newest + "/proton");
  EXPECT_EQ(p->env, (Words{"STEAM_COMPAT_CLIENT_INSTALL_PATH=" + root(),
                           "STEAM_COMPAT_DATA_PATH=" + (dir / "games/SteamLibrary") +
                               "/steamapps/compatdata/2310"}));

  exe = steamGame(dir / "old/Library", "999", "Orunreach Old");
  p = plan(exe);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->env, (Words{"STEAM_COMPAT_CLIENT_INSTALL_PATH=" + flatpak,
                           "STEAM_COMPAT_DATA_PATH=" + (dir / "old/Library") +
                               "/steamapps/compatdata/999"}));

  // Each root once, however many paths lead to it; STEAM_DIR first.
  std::filesystem::create_directories(home() + "/.steam");
  std::filesystem::create_directory_symlink(root(), home() + "/.steam/steam");
  env.Set("STEAM_DIR", flatpak);
  EXPECT_EQ(steamRoots(), (Words{flatpak, home() + "/.steam/steam"}));
  auto libraries = steamLibraries(steamRoots());
  ASSERT_EQ(libraries.size(), 4u);
  EXPECT_EQ(libraries[2].path, dir / "old/Library");
  EXPECT_EQ(libraries[2].root, flatpak);
  EXPECT_EQ(libraries[3].path, dir / "games/SteamLibrary");
}

TEST_F(LaunchPlanTest, ALibraryListIsCapped) {
  std::string list = "\"libraryfolders\" {\n";
  for (size_t i = 0; i < kMaxSteamLibraries + 10; ++i) {
    std::string lib = dir / ("libs/" + std::to_string(i));
    std::filesystem::create_directories(lib + "/steamapps");
    list += "\"" + std::to_string(i) + "\" { \"path\" \"" + lib + "\" }\n";
  }
  write(root() + "/steamapps/libraryfolders.vdf", list + "}\n");
  auto libraries = steamLibraries(steamRoots());
  ASSERT_EQ(libraries.size(), kMaxSteamLibraries);
  EXPECT_EQ(libraries[0].path, root());
  EXPECT_EQ(libraries[1].path, dir / "libs/0");
}

TEST_F(LaunchPlanTest, MalformedSteamFilesAreSkipped) {
  std::filesystem::create_directories(root() + "/steamapps");
  write(root() + "/steamapps/libraryfolders.vdf", "\"libraryfolders\" { \"1\" { \"path\" ");
  proton(root() + "/steamapps/common/Proton 9.0");
  write(root() + "/steamapps/appmanifest_1.acf", "\"AppState\" { \"installdir\" \"Orunreach\" ");
  write(root() + "/steamapps/appmanifest_2.acf", std::string(kKeyValuesMaxBytes + 1, ' '));
  std::string exe = steamGame(root(), "2310", "Orunreach");
  auto p = plan(exe);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->env.back(), "STEAM_COMPAT_DATA_PATH=" + root() + "/steamapps/compatdata/2310");
}

TEST_F(LaunchPlanTest, WithoutSteamTheFirstInstalledToolRunsIt) {
  // A Steam library, but no manifest names this game's folder.
  std::string exe = steamGame(root(), "2310", "Something Else");
  exe = windowsClient(root() + "/steamapps/common/Orunreach");
  proton(root() + "/steamapps/common/Proton 9.0");

  auto p = plan(exe);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(),
            "no Wine, Proton or umu-launcher was found; choose how to start the game in Settings");

  tool("wine");
  p = plan(exe);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->command(), with({dir / "bin/wine", exe}));
  EXPECT_EQ(p->via, "Wine");
  EXPECT_TRUE(p->env.empty());

  tool("umu-run");
  const std::string prefix = dir / "data/MorrowCompanion/prefix";
  p = plan(exe);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->command(), with({dir / "bin/umu-run", exe}));
  EXPECT_EQ(p->via, "umu-launcher");
  EXPECT_EQ(p->env, (Words{"WINEPREFIX=" + prefix, "GAMEID=0"}));
  EXPECT_EQ(p->folders, (Words{prefix}));
  EXPECT_FALSE(std::filesystem::exists(prefix));  // planning makes nothing
}

TEST_F(LaunchPlanTest, ChosenRunners) {
  std::string exe = windowsClient(dir / "Orunreach");
  const std::string ours = dir / "data/MorrowCompanion/prefix";
  struct Case {
    std::string runner, protonPath, prefix, gameId;
    Words tools;
    Words command;  // without the client's arguments
    Words env;
    std::string via, error;
  } cases[] = {
      {"proton", "", "", "", {}, {}, {}, "",
       "no Proton was found; install Proton in Steam or choose a Proton folder in Settings"},
      {"proton", dir / "p/GE-Proton9-1", "", "", {},
       {dir / "p/GE-Proton9-1/proton", "waitforexitandrun", exe},
       {"STEAM_COMPAT_DATA_PATH=" + ours}, "GE-Proton9-1", ""},
      {"proton", dir / "p/GE-Proton9-1", dir / "pfx", "", {},
       {dir / "p/GE-Proton9-1/proton", "waitforexitandrun", exe},
       {"STEAM_COMPAT_DATA_PATH=" + (dir / "pfx")}, "GE-Proton9-1", ""},
      {"umu", "", "", "", {}, {}, {}, "",
       "umu-run was not found on PATH; install umu-launcher or choose another way to start the "
       "game in Settings"},
      {"umu", "GE-Proton", dir / "pfx", "", {"umu-run"}, {dir / "bin/umu-run", exe},
       {"WINEPREFIX=" + (dir / "pfx"), "GAMEID=0", "PROTONPATH=GE-Proton"}, "umu-launcher", ""},
      {"umu", "", "", "umu-2310", {"umu-run"}, {dir / "bin/umu-run", exe},
       {"WINEPREFIX=" + ours}, "umu-launcher", ""},
      {"wine", "", "", "", {"umu-run"}, {}, {}, "",
       "wine was not found on PATH; install Wine or choose another way to start the game in "
       "Settings"},
      {"wine", "", dir / "pfx", "", {"wine"}, {dir / "bin/wine", exe},
       {"WINEPREFIX=" + (dir / "pfx")}, "Wine", ""},
      {"wine", "", dir / "a-file", "", {"wine"}, {}, {}, "",
       "the Wine prefix " + (dir / "a-file") +
           " is not a folder; choose another Wine prefix in Settings"},
      {"Proton", "", "", "", {}, {}, {}, "", "unknown runner Proton"},
  };
  proton(dir / "p/GE-Proton9-1");
  dir.Write("a-file", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runner + " " + c.protonPath + " " + c.prefix);
    std::filesystem::remove_all(dir / "bin");
    for (const auto& t : c.tools) tool(t);
    ScopedEnv gameId("GAMEID", c.gameId.empty() ? std::nullopt : std::optional(c.gameId));
    cfg.Runner = c.runner;
    cfg.ProtonPath = c.protonPath;
    cfg.WinePrefix = c.prefix;
    auto p = plan(exe);
    if (!c.error.empty()) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->command(), with(c.command));
    EXPECT_EQ(p->env, c.env);
    EXPECT_EQ(p->via, c.via);
  }
}

TEST_F(LaunchPlanTest, LaunchOptions) {
  std::string exe = windowsClient(dir / "Orunreach");
  tool("wine");
  tool("gamemoderun");
  const std::string wine = dir / "bin/wine";
  const std::string gamemode = dir / "bin/gamemoderun";
  const std::string port = kArgs[0], online = kArgs[1];
  struct Case {
    std::string options;
    Words command;
    Words env;
    std::string error;
  } cases[] = {
      {"", {wine, exe, port, online}, {}, ""},
      {"-windowed -log", {wine, exe, port, online, "-windowed", "-log"}, {}, ""},
      {"DXVK_HUD=1 WINEDEBUG=-all -windowed",
       {wine, exe, port, online, "-windowed"}, {"DXVK_HUD=1", "WINEDEBUG=-all"}, ""},
      {"gamemoderun %command%", {gamemode, wine, exe, port, online}, {}, ""},
      {"DXVK_HUD=1 gamemoderun --flag %command% -windowed",
       {gamemode, "--flag", wine, exe, port, online, "-windowed"}, {"DXVK_HUD=1"}, ""},
      {"%command% -windowed", {wine, exe, port, online, "-windowed"}, {}, ""},
      // Quotes keep blanks inside one word, for values and for arguments.
      {"NAME='a b' \"/opt/my tools/run\" %command% \"-title=x y\"",
       {"/opt/my tools/run", wine, exe, port, online, "-title=x y"}, {"NAME=a b"}, ""},
      // Only leading words are environment; later ones are arguments.
      {"-log LATE=1", {wine, exe, port, online, "-log", "LATE=1"}, {}, ""},
      // The options cannot move the client's tether port.
      {"-LauncherTetherPort=1 -log", {wine, exe, port, online, "-log"}, {}, ""},
      // A setting may replace what the runner adds.
      {"WINEPREFIX=/elsewhere", {wine, exe, port, online}, {"WINEPREFIX=/elsewhere"}, ""},
      {"missingwrapper %command%", {}, {},
       "missingwrapper was not found on PATH; correct the launch options in Settings"},
      {"gamemoderun \"%command%", {}, {},
       "the launch options have an unclosed quote or a trailing backslash"},
  };
  cfg.Runner = "wine";
  cfg.WinePrefix = dir / "pfx";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    auto p = plan(exe, c.options);
    if (!c.error.empty()) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->command(), c.command);
    Words env = c.env;
    if (c.options.find("WINEPREFIX=") == std::string::npos) {
      env.insert(env.begin(), "WINEPREFIX=" + (dir / "pfx"));
    }
    EXPECT_EQ(p->env, env);
    EXPECT_EQ(p->via, "Wine");
  }
}

TEST(ProtonVersions, NewerByTheNumbersInTheName) {
  const struct {
    std::string newer, older;
  } cases[] = {
      {"Proton 9.0", "Proton 8.0"},
      {"Proton 10.0", "Proton 9.0"},
      {"GE-Proton10-1", "GE-Proton9-27"},
      {"GE-Proton9-27", "GE-Proton9-7"},
      {"Proton 8.0-5", "Proton 8.0"},
      {"Proton 7.0", "Proton - Experimental"},
      {"GE-Proton10-1", "Proton 9.0"},
      {"Proton 9.0", "Proton 9.0 (Beta)"},  // equal numbers: the names' order
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(newerProton(c.newer, c.older)) << c.newer << " over " << c.older;
    EXPECT_FALSE(newerProton(c.older, c.newer)) << c.older << " under " << c.newer;
  }
}

}  // namespace
}  // namespace morrow::companion
