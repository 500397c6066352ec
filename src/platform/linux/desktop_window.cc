// Linux has no companion window: the page lives in the browser, and making
// a window fails.
#include "platform/desktop_window.h"

namespace morrow::platform {

struct DesktopWindow::Impl {};

namespace {
const core::Error& noWindow() {
  // Built once, on first call, and shared: registerClass and create both fail with this same error
  // object, and openWebView builds its own with identical text.
  static const core::Error err = core::Error::New("this system has no companion window");
  return err;
}
}  // namespace

// A fixed 96 and no work area: nothing here asks the system.
int systemDpi() { return 96; }
std::optional<ScreenRect> workArea() { return std::nullopt; }

core::Error DesktopWindow::registerClass(std::string_view, uint32_t) { return noWindow(); }
core::Result<std::unique_ptr<DesktopWindow>> DesktopWindow::create(std::string_view, std::string_view,
                                                                   ScreenRect, WindowHandler&) {
  return core::Fail(noWindow());
}

// Impl stays empty: every member below keeps no state, and each returns null or false or does
// nothing.
DesktopWindow::DesktopWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DesktopWindow::~DesktopWindow() = default;
void* DesktopWindow::handle() const { return nullptr; }
void DesktopWindow::setWebView(std::unique_ptr<WebView>) {}
WebView* DesktopWindow::webView() const { return nullptr; }
void DesktopWindow::setReady() {}
void DesktopWindow::show() {}
void DesktopWindow::foreground() {}
void DesktopWindow::minimize() {}
bool DesktopWindow::minimized() const { return false; }
void DesktopWindow::postClose() {}
void DesktopWindow::drag() {}
void DesktopWindow::postBrowse() {}
void DesktopWindow::postGameExited() {}
void DesktopWindow::destroy() {}
// Returns at once with no message loop, so a caller expecting it to block until the window closes
// does not wait.
void DesktopWindow::runLoop() {}

}  // namespace morrow::platform

namespace morrow::platform {
core::Result<std::unique_ptr<WebView>> openWebView(DesktopWindow&, WebViewOptions) {
  return core::Fail(core::Error::New("this system has no companion window"));
}
}  // namespace morrow::platform
