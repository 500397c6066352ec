// The companion's window. Where the system has none (Linux), the page lives
// in the browser. On Windows the window is built on the WebView2 runtime;
// without it the page opens in the browser, and a second launch still finds
// a running companion's window by its class.
#include "companion/window.h"

#include <algorithm>
#include <thread>

#include "build_config.h"
#include "companion/browser.h"
#include "companion/config.h"
#include "companion/folder.h"
#include "companion/game.h"
#include "core/json_record.h"
#include "core/path.h"
#include "platform/desktop.h"

namespace morrow::companion {
namespace {

// The process's window, set once before its thread starts and never
// cleared (the thread may outlive start-up's objects only as the process
// ends).
std::atomic<AppWindow*> theWindow{nullptr};

}  // namespace

// Scales the base size of 752 by 430 at 96 dpi to the given dpi, then caps each side at nine
// tenths of the work area; a dpi of zero or less counts as 96. At 144 dpi that gives 1128 by 645,
// and on a work area 1200 wide the width becomes 1080.
WindowSize sizeFor(int dpi, std::optional<platform::ScreenRect> work) {
  if (dpi <= 0) dpi = 96;
  WindowSize size{dpi * 752 / 96, dpi * 430 / 96};
  if (work) {
    size.width = std::min(size.width, (work->right - work->left) * 9 / 10);
    size.height = std::min(size.height, (work->bottom - work->top) * 9 / 10);
  }
  return size;
}

WindowSize initialSize() { return sizeFor(platform::systemDpi(), platform::workArea()); }

// Added before the page loads, this script turns window actions and every window.open call,
// including clicks on links whose target is "_blank", into JSON messages that message handles,
// instead of opening windows inside the view.
std::string startupScript() {
  return R"js((() => {
  const post = (message) => window.chrome.webview.postMessage(JSON.stringify(message));
  window.companionWindow = (action) => post({action: action});
  window.open = (url) => { post({open: String(url)}); return null; };
  document.addEventListener('click', (event) => {
    const link = event.target && event.target.closest ? event.target.closest('a[href]') : null;
    if (link && link.target === '_blank') {
      event.preventDefault();
      window.open(link.href);
    }
  }, true);
})();)js";
}

// Raises the "companion-folder" event on the page: detail.path is the chosen folder or empty text,
// and detail.error appears only when the choice failed. The detail goes through JSON, so quotes
// and backslashes in a path reach the page intact.
std::string folderEventScript(const core::Result<std::string>& chosen) {
  core::OrderedJson detail;
  detail["path"] = chosen ? *chosen : std::string();
  if (!chosen) detail["error"] = chosen.error().Text();
  return "window.dispatchEvent(new CustomEvent('companion-folder', {detail:" + core::DumpJson(detail) + "}));";
}

AppWindow::AppWindow(Wiring w) : w_(std::move(w)) {}

// Runs on the window's own thread; whether the loop ran or the browser took over, the quit signal
// is ended afterwards, so the companion stops once the window goes.
void AppWindow::run() {
  if (makeWindow()) loop();
  w_.stop();
}

// Fallback when no window can serve: the page opens in the browser and this thread blocks, waking
// hourly, until the quit signal ends.
void AppWindow::waitForQuit() {
  w_.openLink(w_.page);
  while (!w_.quit.Done()) w_.quit.WaitFor(std::chrono::hours(1));
}

bool AppWindow::makeWindow() {
  if (auto err = platform::DesktopWindow::registerClass(kWindowClass, kWindowBackground)) {
    w_.log.Error("the companion window could not be registered", {{"err", err}});
    waitForQuit();
    return false;
  }
  // Centred in the work area when one is known; otherwise the window sits at the screen's top left
  // corner.
  const WindowSize size = initialSize();
  platform::ScreenRect area{0, 0, size.width, size.height};
  if (auto work = platform::workArea()) {
    area.left = work->left + (work->right - work->left - size.width) / 2;
    area.top = work->top + (work->bottom - work->top - size.height) / 2;
    area.right = area.left + size.width;
    area.bottom = area.top + size.height;
  }
  auto made = platform::DesktopWindow::create(kWindowClass, kWindowTitle, area, *this);
  if (!made) {
    w_.log.Error("the companion window could not be created", {{"err", made.error()}});
    waitForQuit();
    return false;
  }
  window_ = std::move(*made);
  // desktop_ is published for postGameExited, which is called from other threads, and is cleared
  // again before the window is reset.
  desktop_.store(window_.get());
  window_->show();

  auto view = w_.makeView(*window_, *this);
  if (!view) {
    // The runtime is there but the view cannot live in this window: the
    // browser shows the page, and the window goes.
    w_.log.Error("WebView2 failed", {{"err", view.error()}});
    desktop_.store(nullptr);
    window_.reset();
    waitForQuit();
    return false;
  }
  window_->setWebView(std::move(*view));
  platform::WebView& web = *window_->webView();
  // The startup script is added before navigate, so it is in place for the page's first load.
  web.addStartupScript(startupScript());
  web.fit();
  window_->setReady();
  web.navigate(w_.page);
  window_->foreground();
  return true;
}

void AppWindow::loop() { window_->runLoop(); }

// Only messages from the page's own address count, and the text must be a JSON object; the message
// is dropped when reading "action" or "open" gives an error. A known action is handled on the
// window, for example {"action":"close"} posts a close; otherwise a non-empty "open" goes to
// openLink.
void AppWindow::message(std::string_view source, std::string_view text) {
  if (source != w_.page) return;
  auto doc = core::ParseJson(text);
  if (!doc || !doc->is_object()) return;
  core::JsonReader r(*doc);
  std::string action, open;
  if (r.Read("action", action) || r.Read("open", open)) return;
  if (action == "minimize") return window_->minimize();
  if (action == "close") return window_->postClose();
  if (action == "drag") return window_->drag();
  if (action == "browse") return window_->postBrowse();
  if (!open.empty()) openLink(open);
}

// Opens only the site itself or addresses under it, after trailing slashes are removed from the
// site: with site S, the link S or S followed by "/" and a path opens, while S followed directly
// by other text is refused, because the prefix must include the slash.
void AppWindow::openLink(const std::string& link) {
  std::string site = w_.site();
  while (site.ends_with('/')) site.pop_back();
  if (link == site || link.starts_with(site + "/")) return w_.openLink(link);
  w_.log.Warn("the page asked to open a link outside the site; ignored", {{"url", link}});
}

// Closing while the game is busy only minimizes the window; closeAfterGame_ then lets gameExited
// destroy it, unless the player restores or resizes it first.
void AppWindow::keepRunning() {
  w_.log.Info("window closed while the game runs; the companion ends when the game exits");
  closeAfterGame_.store(true);
  window_->minimize();
}

void AppWindow::closeForGood() { window_->destroy(); }

// Called from outside the window's thread; it forwards the game's exit only while desktop_ holds a
// window.
void AppWindow::postGameExited() {
  if (auto* d = desktop_.load()) d->postGameExited();
}

// A close request becomes keepRunning while the game is busy; otherwise the window is destroyed.
void AppWindow::closeRequested() {
  if (w_.busy()) return keepRunning();
  closeForGood();
}

void AppWindow::resized(bool minimized) {
  // Restored or resized by the player: the companion stays.
  if (!minimized) closeAfterGame_.store(false);
}

void AppWindow::gameExited() {
  if (closeAfterGame_.load()) closeForGood();
}

// Opens the folder chooser owned by the window, starting at the current game folder, and reports
// the outcome to the page; with no view, nothing is reported.
void AppWindow::browseRequested() {
  auto chosen = w_.chooseFolder(window_->handle(), w_.clientPath());
  if (auto* web = window_->webView()) web->executeScript(folderEventScript(chosen));
}

// Developer tools are on only when the build's version is "dev". The callbacks capture app and log
// by reference, so both must outlive the view.
core::Result<std::unique_ptr<platform::WebView>> openPageView(platform::DesktopWindow& desktop, AppWindow& app,
                                                              core::Logger& log, std::string userDataFolder) {
  return platform::openWebView(
      desktop, {.userDataFolder = std::move(userDataFolder),
                .developerTools = build::version == "dev",
                .background = kWindowBackground,
                .onMessage = [&app](const std::string& source, const std::string& text) { app.message(source, text); },
                .onError = [&log](const core::Error& err) { log.Error("WebView2 failed", {{"err", err}}); }});
}

// Returns false, leaving the page to the browser, when the system has no native window or no
// WebView2 runtime. Otherwise the window is allocated and never freed, recorded for
// windowGameExited, wired to the UI's closing report, and run on a detached thread; its callbacks
// hold shared pointers to the settings and the game, so these outlive start-up's locals.
bool startWindow(UI& ui, std::string_view page, core::Logger& log) {
  if (!platform::hasNativeWindow()) return false;
  auto version = platform::webViewVersion();
  if (!version) {
    log.Warn("no WebView2 runtime; the page opens in the browser", {{"err", version.error()}});
    return false;
  }
  log.Info("opening the companion window", {{"webview2", *version}});
  std::shared_ptr<Config> cfg = ui.settings();
  std::shared_ptr<Game> game = ui.theGame();
  auto* window = new AppWindow(AppWindow::Wiring{
      .page = std::string(page),
      .log = log,
      .quit = ui.quitSignal(),
      .stop = [quit = ui.quitSignal()]() mutable { quit.Cancel(); },
      .busy = [game] { return game->Busy(); },
      .site = [cfg] { return cfg->snapshot().Site; },
      .clientPath = [cfg] { return cfg->snapshot().ClientPath; },
      .openLink = [](std::string_view link) { openBrowser(link); },
      .chooseFolder = [](void* owner, const std::string& current) { return chooseGameFolder(owner, current); },
      .makeView =
          [&log](platform::DesktopWindow& desktop, AppWindow& app) {
            return openPageView(desktop, app, log, core::joinPath(configDir(), "WebView2"));
          },
  });
  // Stored before the thread starts, so once startWindow returns true, windowGameExited finds the
  // window.
  theWindow.store(window);
  ui.setClosing([window] { return window->closeAfterGame(); });
  // The window's thread lives as long as the process: the quit it fires
  // ends start-up, which ends the process.
  std::thread([window] { window->run(); }).detach();
  return true;
}

// For a second launch: asks the system to bring forward a running companion's window, found by its
// class.
bool showRunningWindow() { return platform::bringWindowForward(kWindowClass); }

// Does nothing when no window was started, as on Linux or without WebView2.
void windowGameExited() {
  if (auto* window = theWindow.load()) window->postGameExited();
}

}  // namespace morrow::companion
