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

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "companion/ui.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "platform/desktop_window.h"

namespace morrow::companion {

// The class a second launch looks for, and the window's title.
inline constexpr std::string_view kWindowClass = "MorrowCompanionWindow";
inline constexpr std::string_view kWindowTitle = "Morrow Companion";
// The page's background colour, RGB(7, 9, 11), as a COLORREF.
inline constexpr uint32_t kWindowBackground = 0x0B0907;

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

// The window's size in pixels for `dpi`: 752 x 430 at 96 dpi, scaled, each
// capped at nine tenths of the work area's extent when there is one.
struct WindowSize {
  int width = 0, height = 0;
};
WindowSize sizeFor(int dpi, std::optional<platform::ScreenRect> work);
// sizeFor the system's dpi and work area.
WindowSize initialSize();

// The script the web view runs at the creation of every document: the
// page's `companionWindow(action)`, a `window.open` that asks the window to
// open the address in the browser, and links with target "_blank" routed
// through it.
std::string startupScript();

// The script that hands the folder picker's outcome to the page as its
// 'companion-folder' event: "path" always, "error" only on failure.
std::string folderEventScript(const core::Result<std::string>& chosen);

class AppWindow;

// The window's system web view: its profile in `userDataFolder`, developer
// tools only in a development build, the page's background colour until it
// paints, the page's messages handed to `app`, and its failures logged as
// "WebView2 failed".
core::Result<std::unique_ptr<platform::WebView>> openPageView(platform::DesktopWindow& desktop, AppWindow& app,
                                                              core::Logger& log, std::string userDataFolder);

// The one window of the process: what its messages and the page's bridge
// messages mean for the companion. Its system half is a DesktopWindow made
// on the thread that calls open.
class AppWindow : public platform::WindowHandler {
 public:
  struct Wiring {
    std::string page;  // loaded, and the only source whose messages count
    core::Logger& log;
    core::Context quit;                        // ended when the companion ends
    std::function<void()> stop;                // ends the companion
    std::function<bool()> busy;                // the game starts or runs
    std::function<std::string()> site;         // the settings' Site
    std::function<std::string()> clientPath;   // the settings' ClientPath
    std::function<void(std::string_view)> openLink;  // the system browser
    // The folder picker, owned by the window: a folder, "" when cancelled.
    std::function<core::Result<std::string>(void* owner, const std::string& current)> chooseFolder;
    // Opens the web view in the window, its bridge messages going to
    // `message`.
    std::function<core::Result<std::unique_ptr<platform::WebView>>(platform::DesktopWindow&, AppWindow&)>
        makeView;
  };

  explicit AppWindow(Wiring w);

  // The thread's whole life: makeWindow, then the message loop; it ends the
  // companion on its way out, however it ends.
  void run();

  // Registers the class, makes and shows the window, sets up its view and
  // loads the page. False (logged, and the page opened in the browser) when
  // the window cannot be made.
  bool makeWindow();
  // The message loop; returns when the window is gone.
  void loop();

  // One bridge message: `text` posted by the document at `source`.
  void message(std::string_view source, std::string_view text);

  // The close-while-playing reaction: minimize, and end with the game.
  void keepRunning();

  // Will the companion end when the game exits.
  bool closeAfterGame() const { return closeAfterGame_.load(); }

  // Posts the game-exit notice to the window, when it exists.
  void postGameExited();

  platform::DesktopWindow* desktop() const { return desktop_.load(); }

  // platform::WindowHandler
  void closeRequested() override;
  void resized(bool minimized) override;
  void gameExited() override;
  void browseRequested() override;

 private:
  void openLink(const std::string& link);
  void closeForGood();
  void waitForQuit();

  Wiring w_;
  std::unique_ptr<platform::DesktopWindow> window_;
  std::atomic<platform::DesktopWindow*> desktop_{nullptr};
  std::atomic<bool> closeAfterGame_{false};
};

}  // namespace morrow::companion
