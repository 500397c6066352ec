// Finding the installed game client from what the player typed, and the
// path and word helpers around it.
//
// The game folder setting may name the game's root folder, the folder that
// holds it under the name "Orunreach", or the client executable itself;
// resolveClient turns any of these into the executable's path and clientRoot
// climbs from there to the root that the content paths hang off.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace morrow::companion {

// The client executable's name (compared without regard to case), its place
// under the game root, and the size of the build this realm expects.
inline constexpr std::string_view clientExeName = "ORUClient-Win64-Shipping.exe";
inline constexpr std::string_view clientRelPath =
    "Game/ORU/Binaries/Win64/ORUClient-Win64-Shipping.exe";
inline constexpr int64_t expectedClientSize = 235'606'624;

// The client's command line: the tether port option (its value follows the
// "="), then the fixed switch that selects the realm's online services.
inline constexpr std::string_view tetherPortOption = "-LauncherTetherPort=";
inline constexpr std::string_view onlineServicesSwitch = "-OnlineServices=Morrow";

// Cleans a path typed or pasted by the player: white space is trimmed from
// both ends, then every leading and trailing `"` and `'` goes. White space
// inside, or between a quote and the text, stays.
std::string nativePath(std::string_view path);

// Joins a "/"-separated relative path under root by this system's path rules
// and cleans the result: repeated separators collapse and "." and ".."
// elements resolve. (On Windows the "/" become "\".)
std::string foldPath(std::string_view root, std::string_view rel);

// The client executable for the game folder setting: the setting itself, or
// clientRelPath under it, or under its "Orunreach" folder; the first that
// exists, is not a folder and is named clientExeName in any letter case.
// Fails with "choose where Orunreach is installed" for an empty setting and
// "no ORUClient-Win64-Shipping.exe found under <cleaned setting>" otherwise.
core::Result<std::string> resolveClient(std::string_view setting);

// The game root: the folder five levels above the executable that
// resolveClient finds. Fails with resolveClient's error unchanged, or with
// "<exe> is not inside an Orunreach install" when the executable does not
// sit at clientRelPath under it.
core::Result<std::string> clientRoot(std::string_view setting);

// A note for the page when the executable is not the expected client build,
// else empty text (also when it cannot be examined).
std::string clientBuildNote(const std::string& exe);

// Splits launch options into words the way a shell does for plain words,
// single and double quotes and backslash escapes (a backslash is literal
// inside single quotes). An empty quoted word counts. Fails with "the launch
// options have an unclosed quote or a trailing backslash". Invalid UTF-8
// bytes become U+FFFD each.
core::Result<std::vector<std::string>> splitCommandLine(std::string_view text);

}  // namespace morrow::companion
