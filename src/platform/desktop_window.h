// The companion's own top-level window and the web view that fills it.
//
// DesktopWindow is the system half of the window: its class, its messages
// and its message loop, all on the one thread that made it. What the
// messages mean for the companion (a close while the game runs, the page's
// requests) is decided by a WindowHandler above the seam; what shows in the
// client area is a WebView, so that the window is driven in tests by a fake
// one. Systems without such a window (Linux) fail to make one.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace morrow::platform {

// The web view that fills a DesktopWindow's client area. Every call is made
// on the window's thread.
class WebView {
 public:
  virtual ~WebView() = default;
  // A script run at the creation of every document, before the page's own.
  virtual void addStartupScript(const std::string& script) = 0;
  virtual void navigate(const std::string& url) = 0;
  // Runs `script` in the current document; its result is not awaited.
  virtual void executeScript(const std::string& script) = 0;
  // Fits the view to the parent window's client area.
  virtual void fit() = 0;
  // The parent window moved (popups of the view follow it).
  virtual void parentMoved() = 0;
  // Moves the keyboard focus into the view.
  virtual void focus() = 0;
  // The window is closing for good: the view stops running the page's
  // scripts. Nothing else is called afterwards.
  virtual void close() = 0;
};

// What the window's messages mean; called on the window's thread, and only
// once the window is ready (until then every message gets the system's
// default handling).
class WindowHandler {
 public:
  virtual ~WindowHandler() = default;
  // The player or the page asked to close the window.
  virtual void closeRequested() = 0;
  // The window was resized; `minimized` when it went to the taskbar.
  virtual void resized(bool minimized) = 0;
  // postGameExited's notice arrived.
  virtual void gameExited() = 0;
  // postBrowse's request arrived.
  virtual void browseRequested() = 0;
};

// A rectangle of the screen, in pixels.
struct ScreenRect {
  int left = 0, top = 0, right = 0, bottom = 0;
};

// The system's dots per inch: GetDpiForSystem where the system has it, else
// (and for a 0 answer) 96. Linux: 96.
int systemDpi();

// The primary monitor's work area (without the taskbar); none when the
// system does not tell it. Linux: none.
std::optional<ScreenRect> workArea();

class DesktopWindow {
 public:
  // Registers the window class `className` (class style 0, the module's
  // icon 1, the arrow cursor, a solid background of `background`, a
  // COLORREF) on the calling thread; a class this program registered
  // already is kept. Errors: the system's refusal; Linux
  // "this system has no companion window".
  static core::Error registerClass(std::string_view className, uint32_t background);

  // Makes a frameless top-level window (WS_POPUP | WS_MINIMIZEBOX) of a
  // registered class at `area`, owned by the calling thread, whose messages
  // go to `handler` once ready. Errors: the system's refusal.
  static core::Result<std::unique_ptr<DesktopWindow>> create(std::string_view className,
                                                             std::string_view title, ScreenRect area,
                                                             WindowHandler& handler);
  ~DesktopWindow();
  DesktopWindow(const DesktopWindow&) = delete;
  DesktopWindow& operator=(const DesktopWindow&) = delete;

  // The system's handle (an HWND), for the web view and dialogs it owns.
  void* handle() const;

  // Gives the window its view; the window then routes moves, sizes and
  // focus to it.
  void setWebView(std::unique_ptr<WebView> view);
  WebView* webView() const;

  // From now on messages reach the handler. Never cleared.
  void setReady();

  // Shows it normally and paints it; brings it to the foreground.
  void show();
  void foreground();
  void minimize();
  bool minimized() const;
  // Posts a close request, as the system's close command does.
  void postClose();
  // Lets the system move the window with the mouse, as if its caption
  // were dragged.
  void drag();
  // Posts the folder request (WindowHandler::browseRequested).
  void postBrowse();
  // Posts the game-exit notice (WindowHandler::gameExited). Safe from any
  // thread while the window exists.
  void postGameExited();
  // Closes for good: the view shuts down, the window is destroyed, and the
  // message loop ends.
  void destroy();

  // Dispatches the thread's messages until the window is destroyed (or the
  // loop fails).
  void runLoop();

  // The system's record of the window (reached by its window procedure).
  struct Impl;

 private:
  explicit DesktopWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What a system web view is opened with.
struct WebViewOptions {
  std::string userDataFolder;  // the runtime's profile folder
  bool developerTools = false;  // developer tools, context menus, browser keys
  uint32_t background = 0;      // COLORREF shown before the page paints
  // A message posted by a document: its address and its text.
  std::function<void(const std::string& source, const std::string& text)> onMessage;
  // A failure of the view at any time after opening.
  std::function<void(const core::Error& err)> onError;
};

// Opens the system's web view (WebView2) in `window`'s client area, on the
// window's thread, and returns once it is set up (the thread's messages are
// handled meanwhile, the window not yet ready). Errors: the loader is
// missing ("the WebView2 loader is not installed: <reason>"), the runtime
// refuses ("the WebView2 environment could not be created (Windows error
// 0x...)" and the like) or does not answer within 30 seconds; Linux "this
// system has no companion window".
core::Result<std::unique_ptr<WebView>> openWebView(DesktopWindow& window, WebViewOptions options);

}  // namespace morrow::platform
