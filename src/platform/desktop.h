// The desktop around the companion's own window: whether this system has
// such a window at all, the web view runtime it is built on, and finding a
// running companion's window to bring it forward.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace morrow::platform {

// True where the companion shows its page in a window of its own (Windows);
// false where the page always lives in the browser (Linux).
bool hasNativeWindow();

// The installed WebView2 runtime's version, asked of its loader
// (WebView2Loader.dll, resolved by name at run time). Errors: the loader is
// missing ("the WebView2 loader is not installed: <reason>"), or it finds no
// runtime ("no WebView2 runtime: <reason>"). Linux: always an error.
core::Result<std::string> webViewVersion();

// Finds a top-level window of class `className`; when there is one, restores
// it if minimized and brings it to the foreground. True when one was found.
// Linux: false.
bool bringWindowForward(std::string_view className);

}  // namespace morrow::platform
