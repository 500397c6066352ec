// This system has no companion window: the page lives in the browser.
#include "companion/window.h"

namespace morrow::companion {

bool startWindow(UI&, std::string_view, core::Logger&) { return false; }

bool showRunningWindow() { return false; }

void windowGameExited() {}

}  // namespace morrow::companion
