/*
 * Finds Steam's folders under STEAM_DIR and the home folder. It then reads Steam's own files to
 * list its libraries, map a game executable to its app and compatdata folder, and pick the newest
 * Proton build. steamRoots feeds steamLibraries, whose results feed findSteamGame and
 * newestProton. Folders are told apart by platform::FileID rather than path text, and unreadable
 * files or folders are skipped.
 */
#include "companion/steam_library.h"

#include <algorithm>
#include <cstdint>

#include "companion/key_values.h"
#include "core/path.h"
#include "platform/file.h"
#include "platform/platform.h"

namespace morrow::companion {

using core::joinPath;

namespace {

// The folder's identity when `path` is a folder.
std::optional<platform::FileID> folderID(const std::string& path) {
  auto info = platform::fileInfo(path);
  if (!info || !info->isDir) return std::nullopt;
  return info->id;
}

bool isFile(const std::string& path) {
  auto info = platform::fileInfo(path);
  return info && info->isRegular;
}

// A folder's names, at most kMaxFolderEntries of them; none when it cannot
// be listed.
std::vector<std::string> namesIn(const std::string& dir) {
  auto names = platform::listDir(dir);
  if (!names) return {};
  if (names->size() > kMaxFolderEntries) names->resize(kMaxFolderEntries);
  return std::move(*names);
}

// The library paths one root's libraryfolders.vdf lists.
std::vector<std::string> listedLibraries(const std::string& root) {
  auto kv = readKeyValues(joinPath(root, "steamapps/libraryfolders.vdf"));
  if (!kv) return {};
  const KeyValues* list = kv->find("libraryfolders");
  if (!list || !list->isBlock) return {};
  std::vector<std::string> out;
  for (const auto& [key, value] : list->entries) {
    // Both forms number their libraries; other keys are Steam's own notes.
    if (key.empty() || !std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    // Current form: the entry is a block whose "path" is read. Old form: the entry's text is the
    // path itself. Entries with an empty path are dropped.
    std::string path = value.isBlock ? value.textOf("path") : value.text;
    if (!path.empty()) out.push_back(std::move(path));
  }
  return out;
}

// The numbers in a Proton build's name, in order.
std::vector<uint64_t> versionOf(std::string_view name) {
  // Each run of digits becomes one number: "GE-Proton10-1" gives {10, 1}, "Proton 9.0" gives {9,
  // 0}, and a name without digits gives an empty list.
  std::vector<uint64_t> out;
  for (size_t i = 0; i < name.size();) {
    if (name[i] < '0' || name[i] > '9') {
      ++i;
      continue;
    }
    uint64_t n = 0;
    for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
      // A number too long to be a version saturates rather than wraps.
      n = n > UINT64_MAX / 10 - 10 ? UINT64_MAX / 10 : n * 10 + static_cast<uint64_t>(name[i] - '0');
    }
    out.push_back(n);
  }
  return out;
}

}  // namespace

std::vector<std::string> steamRoots() {
  std::vector<std::string> candidates;
  if (auto dir = platform::environmentValue("STEAM_DIR"); dir && !dir->empty()) {
    candidates.push_back(*dir);
  }
  if (std::string home = platform::homeDir(); !home.empty()) {
    const std::string flatpak = joinPath(home, ".var/app/com.valvesoftware.Steam");
    for (std::string rel : {".steam/root", ".steam/steam", ".local/share/Steam"}) {
      candidates.push_back(joinPath(home, rel));
    }
    for (std::string rel : {".local/share/Steam", ".steam/steam", "data/Steam"}) {
      candidates.push_back(joinPath(flatpak, rel));
    }
  }
  std::vector<std::string> roots;
  std::vector<platform::FileID> seen;
  // Missing folders are skipped; of several paths sharing one identity, the first in candidate
  // order is kept.
  for (auto& path : candidates) {
    auto id = folderID(path);
    if (!id || std::find(seen.begin(), seen.end(), *id) != seen.end()) continue;
    seen.push_back(*id);
    roots.push_back(std::move(path));
  }
  return roots;
}

std::vector<SteamLibrary> steamLibraries(const std::vector<std::string>& roots) {
  std::vector<SteamLibrary> out;
  std::vector<platform::FileID> seen;
  // The cap is checked first, so once kMaxSteamLibraries entries exist nothing further is even
  // looked up.
  auto add = [&](const std::string& path, const std::string& root) {
    if (out.size() >= kMaxSteamLibraries) return;
    auto id = folderID(path);
    if (!id || std::find(seen.begin(), seen.end(), *id) != seen.end()) return;
    seen.push_back(*id);
    out.push_back({path, root});
  };
  // Roots are added before any listed library, so a root keeps itself as its root even if another
  // root lists it too.
  for (const auto& root : roots) add(root, root);
  for (const auto& root : roots) {
    for (const auto& path : listedLibraries(root)) add(path, root);
  }
  return out;
}

std::optional<SteamGame> findSteamGame(const std::string& exe,
                                       const std::vector<SteamLibrary>& libraries) {
  constexpr std::string_view kCommon = "/steamapps/common/";
  // The last /steamapps/common/ wins: for "/d/lib/steamapps/common/Game/bin/game.exe" the library
  // is "/d/lib" and dir is "Game". A path with nothing after the folder name gives dir == rest and
  // is refused.
  size_t at = exe.rfind(kCommon);
  if (at == std::string::npos) return std::nullopt;
  const std::string rest = exe.substr(at + kCommon.size());
  const std::string dir = rest.substr(0, rest.find('/'));
  if (dir.empty() || dir == rest) return std::nullopt;  // the game folder itself is no executable

  // The library by identity, not by text: the executable's path may come
  // through a link (~/.steam/steam) to a library listed by its real path.
  auto id = folderID(exe.substr(0, at));
  if (!id) return std::nullopt;
  for (const auto& lib : libraries) {
    if (folderID(lib.path) != id) continue;
    const std::string apps = joinPath(lib.path, "steamapps");
    for (const auto& name : namesIn(apps)) {
      if (!name.starts_with("appmanifest_") || !name.ends_with(".acf")) continue;
      auto kv = readKeyValues(joinPath(apps, name));
      if (!kv) continue;
      const KeyValues* state = kv->find("AppState");
      if (!state || state->textOf("installdir") != dir) continue;
      std::string appId = state->textOf("appid");
      // Without an appid, it comes from the file name: "appmanifest_440.acf" loses 12 leading and
      // 4 trailing characters, leaving "440".
      if (appId.empty()) appId = name.substr(12, name.size() - 12 - 4);
      return SteamGame{lib, appId, joinPath(apps, "compatdata/" + appId)};
    }
    return std::nullopt;
  }
  return std::nullopt;
}

bool isProtonFolder(const std::string& folder) { return isFile(joinPath(folder, "proton")); }

std::string newestProton(const std::vector<std::string>& roots,
                         const std::vector<SteamLibrary>& libraries) {
  std::vector<std::string> candidates;
  for (const auto& lib : libraries) {
    const std::string common = joinPath(lib.path, "steamapps/common");
    for (const auto& name : namesIn(common)) {
      if (name.starts_with("Proton")) candidates.push_back(joinPath(common, name));
    }
  }
  std::vector<std::string> toolDirs = {"/usr/share/steam/compatibilitytools.d",
                                       "/usr/local/share/steam/compatibilitytools.d"};
  if (auto extra = platform::environmentValue("STEAM_EXTRA_COMPAT_TOOLS_PATHS")) {
    std::string_view list = *extra;
    // The list splits on colons and skips empty parts: "a::b:" adds a and b.
    while (!list.empty()) {
      size_t colon = list.find(':');
      if (auto dir = list.substr(0, colon); !dir.empty()) toolDirs.emplace_back(dir);
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  }
  for (const auto& root : roots) toolDirs.push_back(joinPath(root, "compatibilitytools.d"));
  for (const auto& dir : toolDirs) {
    for (const auto& name : namesIn(dir)) candidates.push_back(joinPath(dir, name));
  }

  std::string best;
  for (const auto& folder : candidates) {
    if (!isProtonFolder(folder)) continue;
    // Only folders holding a proton file count; the comparison uses base names, so the folder's
    // name, not its location, decides.
    if (best.empty() || newerProton(core::baseName(folder), core::baseName(best))) best = folder;
  }
  return best;
}

bool newerProton(std::string_view a, std::string_view b) {
  auto va = versionOf(a), vb = versionOf(b);
  // Vectors compare lexicographically: {10, 1} beats {9, 27}, {9, 0} beats {9}, and a name without
  // digits loses to any name with digits.
  if (va != vb) return va > vb;  // element by element; a longer list wins a tie
  // With equal numbers, the byte-order smaller name counts as newer, so the result never depends
  // on candidate order.
  return a < b;
}

}  // namespace morrow::companion
