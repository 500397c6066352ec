// The error box: MessageBoxW, and the same text on standard error when the
// process has one (a console, a redirected stream).
#include "platform/platform.h"
#include "platform/windows/win.h"

namespace morrow::platform {

void showMessageBox(std::string_view title, std::string_view text) {
  if (hasStderr()) {
    writeStderr(std::string(text) + "\n");
    (void)flushStderr(std::chrono::seconds(1));
  }
  ::MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(),
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace morrow::platform
