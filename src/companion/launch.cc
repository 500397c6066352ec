#include "companion/launch.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "companion/client_paths.h"
#include "companion/steam_library.h"
#include "core/path.h"
#include "platform/file.h"
#include "platform/platform.h"

namespace morrow::companion {

using core::Error;
using core::Fail;
using core::Result;

std::vector<std::string> LaunchPlan::command() const {
  std::vector<std::string> out{program};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

namespace {

constexpr std::string_view kCommandWord = "%command%";

// An ELF program or a "#!" script: something this system runs itself. The
// execute bit is not asked for: a Linux program without it is still no
// Windows program, and running it directly gives the player the plain
// "permission denied" that says what is wrong.
bool nativeProgram(const std::string& exe) {
  auto f = platform::File::Open(exe);
  if (!f) return false;
  char head[4] = {};
  auto n = f->ReadAt(head, 0);
  if (!n) return false;
  std::string_view h(head, *n);
  return h.starts_with("\x7f" "ELF") || h.starts_with("#!");
}

// "NAME=value", NAME a shell variable's name.
bool isEnvWord(std::string_view w) {
  size_t eq = w.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  if (w[0] >= '0' && w[0] <= '9') return false;
  return std::all_of(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(eq), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Adds "NAME=value" to env, replacing an entry of the same name.
void setEnv(std::vector<std::string>& env, std::string entry) {
  const std::string_view name = std::string_view(entry).substr(0, entry.find('=') + 1);
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
  env.push_back(std::move(entry));
}

// What Steam has here, looked up once for a plan that needs it.
struct Steam {
  std::vector<std::string> roots;
  std::vector<SteamLibrary> libraries;
  std::optional<SteamGame> game;  // the client, when Steam installed it

  explicit Steam(const std::string& exe)
      : roots(steamRoots()), libraries(steamLibraries(roots)), game(findSteamGame(exe, libraries)) {}

  // The Steam folder Proton is told about: the game's own, else the first.
  std::string clientInstallPath() const {
    if (game) return game->library.root;
    return roots.empty() ? std::string() : roots.front();
  }
};

// The Wine prefix of a Proton or umu start.
struct Prefix {
  std::string path = {};
  bool steam = false;  // the game's Steam compatibility folder
  bool ours = false;   // the companion's own, made on first use
};

// A prefix the player named must be a folder, or not exist yet (Wine makes
// it).
Error checkPrefixSetting(const std::string& path) {
  auto info = platform::fileInfo(path);
  if (info && !info->isDir) {
    return Error::New(fmt::format(
        "the Wine prefix {} is not a folder; choose another Wine prefix in Settings", path));
  }
  return {};
}

Result<Prefix> prefixFor(const ConfigRecord& cfg, const Steam& steam) {
  if (!cfg.WinePrefix.empty()) {
    if (auto err = checkPrefixSetting(cfg.WinePrefix)) return Fail(err);
    return Prefix{.path = cfg.WinePrefix};
  }
  if (steam.game) return Prefix{.path = steam.game->compatData, .steam = true};
  const std::string base = platform::dataBase();
  if (base.empty()) {
    return Fail(Error::New(
        "no folder for a Wine prefix was found (HOME is not set); set the Wine prefix in Settings"));
  }
  return Prefix{.path = core::joinPath(base, "MorrowCompanion/prefix"), .ours = true};
}

// The Proton build ProtonPath names (its folder or its "proton" script),
// else the newest one Steam or the player installed.
Result<std::string> protonFolder(const ConfigRecord& cfg, const Steam& steam) {
  if (!cfg.ProtonPath.empty()) {
    if (isProtonFolder(cfg.ProtonPath)) return cfg.ProtonPath;
    const std::string parent = core::dirName(cfg.ProtonPath);
    if (core::baseName(cfg.ProtonPath) == "proton" && isProtonFolder(parent)) return parent;
    return Fail(Error::New(fmt::format(
        "the Proton folder {} holds no proton script; choose a Proton folder in Settings",
        cfg.ProtonPath)));
  }
  std::string newest = newestProton(steam.roots, steam.libraries);
  if (newest.empty()) {
    return Fail(Error::New(
        "no Proton was found; install Proton in Steam or choose a Proton folder in Settings"));
  }
  return newest;
}

LaunchPlan directPlan(const std::string& exe, std::vector<std::string> args) {
  return LaunchPlan{.program = exe, .args = std::move(args), .via = "the client directly"};
}

Result<LaunchPlan> protonPlan(const ConfigRecord& cfg, const Result<std::string>& folder,
                              const std::string& exe, std::vector<std::string> args,
                              const Steam& steam) {
  if (!folder) return Fail(folder.error());
  auto prefix = prefixFor(cfg, steam);
  if (!prefix) return Fail(prefix.error());
  LaunchPlan plan{.program = core::joinPath(*folder, "proton"),
                  .args = {"waitforexitandrun", exe},
                  .via = core::baseName(*folder) + (prefix->steam ? " (Steam)" : "")};
  plan.args.insert(plan.args.end(), args.begin(), args.end());
  if (std::string client = steam.clientInstallPath(); !client.empty()) {
    plan.env.push_back("STEAM_COMPAT_CLIENT_INSTALL_PATH=" + client);
  }
  plan.env.push_back("STEAM_COMPAT_DATA_PATH=" + prefix->path);
  if (prefix->ours) plan.folders.push_back(prefix->path);
  return plan;
}

Result<LaunchPlan> umuPlan(const ConfigRecord& cfg, const std::string& umu,
                           const std::string& exe, std::vector<std::string> args,
                           const Steam& steam) {
  auto prefix = prefixFor(cfg, steam);
  if (!prefix) return Fail(prefix.error());
  LaunchPlan plan{.program = umu, .args = {exe}, .via = "umu-launcher"};
  plan.args.insert(plan.args.end(), args.begin(), args.end());
  plan.env.push_back("WINEPREFIX=" + prefix->path);
  // umu-run needs a game id; "0" asks for no game's fixes, and one the
  // player exported stays theirs.
  if (!platform::environmentValue("GAMEID")) plan.env.push_back("GAMEID=0");
  if (!cfg.ProtonPath.empty()) plan.env.push_back("PROTONPATH=" + cfg.ProtonPath);
  if (prefix->ours) plan.folders.push_back(prefix->path);
  return plan;
}

Result<LaunchPlan> winePlan(const ConfigRecord& cfg, const std::string& wine,
                            const std::string& exe, std::vector<std::string> args) {
  LaunchPlan plan{.program = wine, .args = {exe}, .via = "Wine"};
  plan.args.insert(plan.args.end(), args.begin(), args.end());
  if (!cfg.WinePrefix.empty()) {
    if (auto err = checkPrefixSetting(cfg.WinePrefix)) return Fail(err);
    plan.env.push_back("WINEPREFIX=" + cfg.WinePrefix);
  }
  return plan;
}

// The program of a runner the player chose, found on PATH, or the error
// that says which package to install.
Result<std::string> chosenTool(std::string_view program, std::string_view package) {
  std::string path = platform::findOnPath(program);
  if (path.empty()) {
    return Fail(Error::New(fmt::format(
        "{} was not found on PATH; install {} or choose another way to start the game in Settings",
        program, package)));
  }
  return path;
}

// The runner named by the setting, or the first one that fits.
Result<LaunchPlan> runnerPlan(const ConfigRecord& cfg, const std::string& exe,
                              std::vector<std::string> args) {
  const std::string& runner = cfg.Runner;
  if (runner.empty() && nativeProgram(exe)) return directPlan(exe, std::move(args));
  if (runner == "wine") {
    auto wine = chosenTool("wine", "Wine");
    if (!wine) return Fail(wine.error());
    return winePlan(cfg, *wine, exe, std::move(args));
  }
  if (runner != "" && runner != "proton" && runner != "umu") {
    return Fail(Error::New("unknown runner " + runner));
  }

  const Steam steam(exe);
  if (runner == "proton") return protonPlan(cfg, protonFolder(cfg, steam), exe, std::move(args), steam);
  if (runner == "umu") {
    auto umu = chosenTool("umu-run", "umu-launcher");
    if (!umu) return Fail(umu.error());
    return umuPlan(cfg, *umu, exe, std::move(args), steam);
  }

  // Automatic: a Steam game as Steam would start it, else the first tool
  // that is installed.
  if (steam.game) {
    // A Proton folder the player named and got wrong is worth saying so,
    // not quietly going past.
    auto folder = protonFolder(cfg, steam);
    if (folder || !cfg.ProtonPath.empty()) return protonPlan(cfg, folder, exe, std::move(args), steam);
  }
  if (std::string umu = platform::findOnPath("umu-run"); !umu.empty()) {
    return umuPlan(cfg, umu, exe, std::move(args), steam);
  }
  if (std::string wine = platform::findOnPath("wine"); !wine.empty()) {
    return winePlan(cfg, wine, exe, std::move(args));
  }
  return Fail(Error::New(std::string(errNoRunnerText)));
}

// Lays the launch options over a plan.
Error applyOptions(LaunchPlan& plan, std::string_view options) {
  auto words = splitCommandLine(options);
  if (!words) return words.error();
  auto word = words->begin();
  for (; word != words->end() && isEnvWord(*word); ++word) setEnv(plan.env, *word);

  std::vector<std::string> before, after;
  bool placed = false;
  for (; word != words->end(); ++word) {
    // The client finds its companion by this argument alone.
    if (word->starts_with(tetherPortOption)) continue;
    if (*word == kCommandWord) {
      placed = true;  // a second one marks nothing more
    } else {
      (placed ? after : before).push_back(std::move(*word));
    }
  }
  if (!placed) std::swap(before, after);  // no mark: every word follows the client's arguments
  plan.args.insert(plan.args.end(), after.begin(), after.end());
  if (before.empty()) return {};

  std::string wrapper = before.front();
  if (wrapper.find('/') == std::string::npos) {
    wrapper = platform::findOnPath(before.front());
    if (wrapper.empty()) {
      return Error::New(fmt::format(
          "{} was not found on PATH; correct the launch options in Settings", before.front()));
    }
  }
  std::vector<std::string> args(before.begin() + 1, before.end());
  args.push_back(std::move(plan.program));
  args.insert(args.end(), plan.args.begin(), plan.args.end());
  plan.program = std::move(wrapper);
  plan.args = std::move(args);
  return {};
}

}  // namespace

Result<LaunchPlan> planLaunch(const ConfigRecord& cfg, const std::string& client,
                              std::vector<std::string> args) {
  // The client runs in its own folder, so a path relative to ours would no
  // longer lead to it.
  std::error_code ec;
  std::string exe = std::filesystem::absolute(client, ec).string();
  if (ec) exe = client;
  Result<LaunchPlan> plan = platform::platformName() == "windows"
                                ? directPlan(exe, std::move(args))
                                : runnerPlan(cfg, exe, std::move(args));
  if (!plan) return plan;
  plan->dir = core::dirName(exe);
  if (platform::platformName() == "windows") return plan;
  if (auto err = applyOptions(*plan, cfg.LaunchOptions)) return Fail(err);
  return plan;
}

Result<std::unique_ptr<Process>> startPlan(const LaunchPlan& plan) {
  for (const auto& folder : plan.folders) {
    if (auto err = platform::makeDirs(folder)) return Fail(err);
  }
  auto started = Process::Start(plan.command(), {.dir = plan.dir, .env = plan.env});
  if (!started) return Fail(core::Errorf("exec {}: {}", plan.program, started.error()));
  return started;
}

}  // namespace morrow::companion
