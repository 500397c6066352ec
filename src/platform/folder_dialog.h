// The system's folder dialog.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace morrow::platform {

// Shows the system's dialog for choosing one existing file-system folder,
// titled `title`, owned by the window `owner` (may be null), opened at
// `start` when that folder can be shown (else where the system chooses).
// Returns the folder, or "" when the player cancelled. Errors: "the folder
// picker failed (Windows error 0x%08X)"; Linux, which has no such dialog,
// always fails that way with E_NOTIMPL (0x80004001). Runs a modal loop on
// the calling thread (in a single-threaded COM apartment) until it closes.
core::Result<std::string> pickFolder(void* owner, std::string_view start, std::string_view title);

}  // namespace morrow::platform
