// The companion's own window around its page.
//
// On Windows the page shows in a frameless window of the companion's own
// (a WebView2 web view), which a second launch brings to the front. A system
// without that window shows the page in the player's browser instead: there
// startWindow and showRunningWindow answer false, nothing sets the UI's
// closing hook (so the page's "closeAfterGame" stays false), the page, not
// finding the window's bridge, hides its window buttons and its folder
// browse button, and windowGameExited has nothing to tell.
#pragma once

#include <string_view>

#include "companion/ui.h"
#include "core/log.h"

namespace morrow::companion {

// Opens the window on a thread of its own, showing `page`, and sets the
// UI's closing hook; false when no window can be shown here (start-up then
// opens the page in the browser).
bool startWindow(UI& ui, std::string_view page, core::Logger& log);

// Brings a running companion's window to the front (restoring it when
// minimized); false when there is none.
bool showRunningWindow();

// The game's exit notice: lets the window end the companion when the player
// closed it during play. Safe from any thread; does nothing without a window.
void windowGameExited();

}  // namespace morrow::companion
