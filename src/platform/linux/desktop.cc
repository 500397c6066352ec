// Linux has no companion window: the page lives in the browser.
#include "platform/desktop.h"

namespace morrow::platform {

bool hasNativeWindow() { return false; }

core::Result<std::string> webViewVersion() {
  return core::Fail(core::Error::New("no WebView2 runtime on this system"));
}

bool bringWindowForward(std::string_view) { return false; }

}  // namespace morrow::platform
