// What Steam has installed on this machine, as far as starting a Windows
// game through Proton needs it: Steam's own folders (roots), the libraries
// games are installed in, the app each game folder belongs to, and the
// Proton builds Steam or the player installed.
//
// Every file here is read as outside input: libraryfolders.vdf and the app
// manifests are capped at kKeyValuesMaxBytes each, the number of libraries
// and of folder entries looked at is capped, and a file that cannot be read
// or parsed is skipped as if it were not there.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morrow::companion {

inline constexpr size_t kMaxSteamLibraries = 64;
// Entries looked at in one folder (app manifests, Proton builds).
inline constexpr size_t kMaxFolderEntries = 4096;

// One Steam library: a folder that holds "steamapps", and the Steam root
// whose list named it (a root is a library of its own).
struct SteamLibrary {
  std::string path;
  std::string root;
};

// Steam's folders that exist here, each once (two paths that lead to one
// folder count once), in this order: $STEAM_DIR when set, ~/.steam/root,
// ~/.steam/steam, ~/.local/share/Steam, and the Flatpak's
// ~/.var/app/com.valvesoftware.Steam/{.local/share/Steam,.steam/steam,data/Steam}.
std::vector<std::string> steamRoots();

// The roots themselves and every library each root's
// "steamapps/libraryfolders.vdf" lists, in its current form
// ("libraryfolders" { "0" { "path" "..." } }) or its old one
// ("LibraryFolders" { "1" "..." }); each existing folder once, at most
// kMaxSteamLibraries.
std::vector<SteamLibrary> steamLibraries(const std::vector<std::string>& roots);

// A game that Steam installed.
struct SteamGame {
  SteamLibrary library;
  std::string appId;
  std::string compatData;  // <library>/steamapps/compatdata/<appid>
};

// The Steam game the executable belongs to: it lies at
// "<library>/steamapps/common/<dir>/..." in one of `libraries`, and that
// library's "steamapps/appmanifest_<appid>.acf" names <dir> as its
// "installdir". nullopt when it is no Steam game.
std::optional<SteamGame> findSteamGame(const std::string& exe,
                                       const std::vector<SteamLibrary>& libraries);

// True when `folder` holds a "proton" script (a regular file).
bool isProtonFolder(const std::string& folder);

// The newest Proton build: a folder with a "proton" script, among each
// library's "steamapps/common/Proton*", the folders of
// /usr/share/steam/compatibilitytools.d,
// /usr/local/share/steam/compatibilitytools.d, of each folder of
// $STEAM_EXTRA_COMPAT_TOOLS_PATHS (":"-separated) and of each root's
// "compatibilitytools.d". Empty text when there is none.
std::string newestProton(const std::vector<std::string>& roots,
                         const std::vector<SteamLibrary>& libraries);

// True when the Proton build named `a` is newer than the one named `b`: the
// numbers in the names compare in order ("Proton 9.0" over "Proton 8.0",
// "GE-Proton10-1" over "GE-Proton9-27"); a name with more numbers after
// equal ones is newer, one without numbers is oldest, and equal numbers
// fall back to the names' byte order (the smaller first) so the choice is
// always the same.
bool newerProton(std::string_view a, std::string_view b);

}  // namespace morrow::companion
