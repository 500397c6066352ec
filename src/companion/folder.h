// The game folder picker: the system's folder dialog, owned by the window.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace morrow::companion {

inline constexpr std::string_view kFolderDialogTitle = "Select your game folder";

// Shows the folder dialog owned by `owner` (a window handle), opened at the
// folder of `current` (the game path chosen so far, normalised; its parent
// when it names a file; the system's choice when it is empty or missing).
// Returns the chosen folder, "" when the player cancelled, or "the folder
// picker failed (Windows error 0x%08X)". Blocks the calling thread, whose
// messages keep flowing, until the dialog closes.
core::Result<std::string> chooseGameFolder(void* owner, std::string_view current);

}  // namespace morrow::companion
