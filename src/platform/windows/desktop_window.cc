// The companion's window on Windows: one window class, its procedure, and
// the message loop of the thread that made it.
#include "platform/desktop_window.h"

#include "platform/windows/win.h"

#include <atomic>

namespace morrow::platform {
namespace {

// Private messages: the game's exit notice and the folder request.
constexpr UINT kGameExited = WM_APP + 1;
// Both values lie above WM_APP, a range left free for a program's own messages, so neither clashes
// with a system message.
constexpr UINT kBrowse = WM_APP + 2;

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

}  // namespace

// The window's state is stored in GWLP_USERDATA, so the procedure can reach it from the HWND
// alone.
struct DesktopWindow::Impl {
  HWND hwnd = nullptr;
  WindowHandler* handler = nullptr;
  std::unique_ptr<WebView> view;
  // Until this is set, windowProc passes every message to DefWindowProcW, so the handler and view
  // are not touched while the window is still being built.
  std::atomic<bool> ready{false};
};

namespace {

LRESULT handle(DesktopWindow::Impl& w, HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    // The quit message makes GetMessageW return 0, which ends runLoop.
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    case WM_MOVE:
      if (w.view) w.view->parentMoved();
      break;
    case WM_SIZE:
      if (w.view) w.view->fit();
      w.handler->resized(wp == SIZE_MINIMIZED);
      break;
    case WM_ACTIVATE:
      if (LOWORD(wp) != WA_INACTIVE && w.view) w.view->focus();
      break;
    // Returning 0 without calling DefWindowProcW keeps the window alive; the handler decides
    // whether and when it is destroyed.
    case WM_CLOSE:
      w.handler->closeRequested();
      return 0;
    // lp points to the rectangle the system suggests for the new DPI, and the window is moved and
    // sized to exactly that rectangle.
    case WM_DPICHANGED: {
      const RECT* r = reinterpret_cast<const RECT*>(lp);
      ::SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    // These arrive through the queue from postGameExited and postBrowse, so the handler calls run
    // on the thread that runs the loop.
    case kGameExited:
      w.handler->gameExited();
      return 0;
    case kBrowse:
      w.handler->browseRequested();
      return 0;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // WM_NCCREATE comes before CreateWindowExW returns, when create does not yet know the HWND, so
  // the record passed as lpCreateParams is attached here.
  if (msg == WM_NCCREATE) {
    // The window's own record rides on the creation parameters.
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* w = reinterpret_cast<DesktopWindow::Impl*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // A null record, as the destructor leaves, or one not yet ready gets default handling only.
  if (!w || !w->ready.load()) return ::DefWindowProcW(hwnd, msg, wp, lp);
  return handle(*w, hwnd, msg, wp, lp);
}

}  // namespace

// The function is looked up by name once and kept in the static, so the program also loads where
// it is absent; a result of 0 is treated as 96 as well.
int systemDpi() {
  // Windows 10 1607 and later; older systems count as 96.
  using GetDpiForSystemFn = UINT(WINAPI*)();
  static const auto fn = reinterpret_cast<GetDpiForSystemFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "GetDpiForSystem")));
  const UINT dpi = fn ? fn() : 0;
  return dpi == 0 ? 96 : static_cast<int>(dpi);
}

std::optional<ScreenRect> workArea() {
  RECT r{};
  // A failed query gives nullopt rather than an empty rectangle.
  if (!::SystemParametersInfoW(SPI_GETWORKAREA, 0, &r, 0)) return std::nullopt;
  return ScreenRect{r.left, r.top, r.right, r.bottom};
}

core::Error DesktopWindow::registerClass(std::string_view className, uint32_t background) {
  const HINSTANCE module = ::GetModuleHandleW(nullptr);
  // Icon resource 1 of the program's own module serves as both the large and the small icon.
  const HICON icon = ::LoadIconW(module, MAKEINTRESOURCEW(1));
  const std::wstring name = widen(className);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = 0;
  wc.lpfnWndProc = windowProc;
  wc.hInstance = module;
  wc.hIcon = icon;
  wc.hIconSm = icon;
  wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  // Each call makes a new brush. A failed registration deletes it, and a successful one leaves it
  // to the class.
  wc.hbrBackground = ::CreateSolidBrush(background);
  wc.lpszClassName = name.c_str();
  // A class this program registered before (a window made again) is there
  // already, as wanted.
  if (!::RegisterClassExW(&wc)) {
    const DWORD code = ::GetLastError();
    ::DeleteObject(wc.hbrBackground);
    if (code != ERROR_CLASS_ALREADY_EXISTS) return winError(code, "register window class", className);
  }
  return {};
}

core::Result<std::unique_ptr<DesktopWindow>> DesktopWindow::create(std::string_view className,
                                                                   std::string_view title, ScreenRect area,
                                                                   WindowHandler& handler) {
  auto impl = std::make_unique<Impl>();
  impl->handler = &handler;
  // WS_POPUP gives no caption or frame, which is why drag() starts moves itself. impl.get()
  // travels as lpCreateParams to windowProc's WM_NCCREATE.
  HWND hwnd = ::CreateWindowExW(0, widen(className).c_str(), widen(title).c_str(), WS_POPUP | WS_MINIMIZEBOX,
                                area.left, area.top, area.right - area.left, area.bottom - area.top, nullptr,
                                nullptr, ::GetModuleHandleW(nullptr), impl.get());
  if (!hwnd) return core::Fail(winError(::GetLastError(), "create window", className));
  impl->hwnd = hwnd;
  return std::unique_ptr<DesktopWindow>(new DesktopWindow(std::move(impl)));
}

DesktopWindow::DesktopWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DesktopWindow::~DesktopWindow() {
  if (impl_->hwnd && ::IsWindow(impl_->hwnd)) {
    // Gone without destroy(): the procedure must not reach this record.
    ::SetWindowLongPtrW(impl_->hwnd, GWLP_USERDATA, 0);
    ::DestroyWindow(impl_->hwnd);
  }
}

void* DesktopWindow::handle() const { return impl_->hwnd; }
void DesktopWindow::setWebView(std::unique_ptr<WebView> view) { impl_->view = std::move(view); }
WebView* DesktopWindow::webView() const { return impl_->view.get(); }
void DesktopWindow::setReady() { impl_->ready.store(true); }

void DesktopWindow::show() {
  ::ShowWindow(impl_->hwnd, SW_SHOWNORMAL);
  ::UpdateWindow(impl_->hwnd);
}

void DesktopWindow::foreground() { ::SetForegroundWindow(impl_->hwnd); }
void DesktopWindow::minimize() { ::ShowWindow(impl_->hwnd, SW_MINIMIZE); }
bool DesktopWindow::minimized() const { return ::IsIconic(impl_->hwnd); }
// Going through WM_CLOSE lets the handler's closeRequested decide, just as for a close from the
// system.
void DesktopWindow::postClose() { ::PostMessageW(impl_->hwnd, WM_CLOSE, 0, 0); }

// Releasing capture and then posting a left-button press on HTCAPTION makes the system run its own
// move loop, as if the caption were dragged.
void DesktopWindow::drag() {
  ::ReleaseCapture();
  ::PostMessageW(impl_->hwnd, WM_NCLBUTTONDOWN, HTCAPTION, 0);
}

void DesktopWindow::postBrowse() { ::PostMessageW(impl_->hwnd, kBrowse, 0, 0); }
void DesktopWindow::postGameExited() { ::PostMessageW(impl_->hwnd, kGameExited, 0, 0); }

// The view is closed while its parent window still exists; the WM_DESTROY that follows posts the
// quit message that ends runLoop.
void DesktopWindow::destroy() {
  if (impl_->view) impl_->view->close();
  ::DestroyWindow(impl_->hwnd);
}

// GetMessageW returns 0 for WM_QUIT and -1 on error, and the loop stops on both.
void DesktopWindow::runLoop() {
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

}  // namespace morrow::platform
