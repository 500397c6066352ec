// The companion's window. Where the system has none (Linux), the page lives
// in the browser. On Windows the window is built on the WebView2 runtime:
// without it, or while the window itself is not part of this build, the page
// opens in the browser, and a second launch still finds a running
// companion's window by its class.
#include "companion/window.h"

#include "platform/desktop.h"

namespace morrow::companion {

// The class a second launch looks for.
constexpr std::string_view kWindowClass = "MorrowCompanionWindow";

bool startWindow(UI&, std::string_view, core::Logger& log) {
  if (!platform::hasNativeWindow()) return false;
  auto version = platform::webViewVersion();
  if (!version) {
    log.Warn("no WebView2 runtime; the page opens in the browser", {{"err", version.error()}});
    return false;
  }
  // The web view window is not built into this version yet: the browser
  // shows the page.
  log.Error("the companion window could not be created",
            {{"err", core::Error::New("this build has no companion window")}, {"webview2", *version}});
  return false;
}

bool showRunningWindow() { return platform::bringWindowForward(kWindowClass); }

void windowGameExited() {}

}  // namespace morrow::companion
