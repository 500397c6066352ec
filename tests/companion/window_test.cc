// The companion's window: its size, the page's bridge and the close while
// playing. On Windows the real window is made (under Wine on a virtual
// display) with a fake web view that records what the window asks of it.
#include "companion/window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include "platform/fake_webview2_loader.h"
#endif

namespace morrow::companion {
namespace {

TEST(WindowSizeTest, ScalesWithTheDpiAndKeepsInsideTheWorkArea) {
  struct Case {
    int dpi;
    std::optional<platform::ScreenRect> work;
    int width, height;
  };
  const Case cases[] = {
      {96, std::nullopt, 752, 430},
      {144, std::nullopt, 1128, 645},
      {0, std::nullopt, 752, 430},  // no answer counts as 96
      {96, platform::ScreenRect{0, 0, 1280, 680}, 752, 430},
      {96, platform::ScreenRect{0, 0, 800, 500}, 720, 430},
      {144, platform::ScreenRect{100, 50, 1380, 730}, 1128, 612},
  };
  for (const Case& c : cases) {
    const WindowSize size = sizeFor(c.dpi, c.work);
    EXPECT_EQ(size.width, c.width) << "dpi " << c.dpi;
    EXPECT_EQ(size.height, c.height) << "dpi " << c.dpi;
  }
}

TEST(WindowBridgeTest, TheFolderEventCarriesThePathAndOnlyAFailureCarriesAnError) {
  EXPECT_EQ(folderEventScript(std::string("C:\\Games\\Oru \"x\"")),
            R"js(window.dispatchEvent(new CustomEvent('companion-folder', {detail:{"path":"C:\\Games\\Oru \"x\""}}));)js");
  EXPECT_EQ(folderEventScript(std::string()),
            R"js(window.dispatchEvent(new CustomEvent('companion-folder', {detail:{"path":""}}));)js");
  EXPECT_EQ(folderEventScript(core::Fail(core::Error::New("the folder picker failed (Windows error 0x80004005)"))),
            R"js(window.dispatchEvent(new CustomEvent('companion-folder', {detail:{"path":"","error":"the folder picker failed (Windows error 0x80004005)"}}));)js");
}

#ifdef _WIN32

constexpr char kPage[] = "http://127.0.0.1:4242/?k=0123";

// Records what the window asks of its view.
struct FakeWebView : platform::WebView {
  struct Record {
    std::vector<std::string> startup, navigated, scripts;
    int fits = 0, closes = 0;
  };
  explicit FakeWebView(Record& r) : r(r) {}
  void addStartupScript(const std::string& s) override { r.startup.push_back(s); }
  void navigate(const std::string& url) override { r.navigated.push_back(url); }
  void executeScript(const std::string& s) override { r.scripts.push_back(s); }
  void fit() override { ++r.fits; }
  void parentMoved() override {}
  void focus() override {}
  void close() override { ++r.closes; }
  Record& r;
};

// A window wired to recorders instead of the companion's other parts. Its
// view is the fake above, or with `throughWebView2` the companion's own
// WebView2 host over the stand-in loader beside the test.
class WindowWorld {
 public:
  explicit WindowWorld(bool throughWebView2 = false)
      : window(AppWindow::Wiring{
            .page = kPage,
            .log = log,
            .quit = quit,
            .stop = [this] { quit.Cancel(); },
            .busy = [this] { return busy.load(); },
            .site = [] { return std::string("https://realm.example//"); },
            .clientPath = [] { return std::string("  \"C:\\Games\\Oru\\oru.exe\"  "); },
            .openLink = [this](std::string_view link) { opened.emplace_back(link); },
            .chooseFolder =
                [this](void* owner, const std::string& current) -> core::Result<std::string> {
              pickedOwner = owner;
              pickedFrom = current;
              return std::string("C:\\Games\\Oru");
            },
            .makeView = [this, throughWebView2](platform::DesktopWindow& desktop,
                                                AppWindow& app) -> core::Result<std::unique_ptr<platform::WebView>> {
              if (throughWebView2) return openPageView(desktop, app, log, "C:\\profile\\WebView2");
              return std::make_unique<FakeWebView>(view);
            },
        }) {
    log.AddSink([this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    });
  }

  HWND hwnd() const { return static_cast<HWND>(window.desktop()->handle()); }

  // Handles what is queued for the window's thread (this one).
  static void pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }

  bool logged(std::string_view text) {
    std::lock_guard lock(mu);
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  core::Logger log;
  std::mutex mu;
  std::vector<std::string> lines;
  core::Context quit = core::Context::WithCancel(core::Context::Background());
  std::atomic<bool> busy{false};
  std::vector<std::string> opened;
  void* pickedOwner = nullptr;
  std::string pickedFrom;
  FakeWebView::Record view;
  AppWindow window;
};

// Each test makes its window on this thread and ends it: the test thread is
// the window's thread, so it pumps the messages itself.
TEST(WindowTest, OpensFindableByItsClassAndServesThePageBridge) {
  WindowWorld w;
  ASSERT_TRUE(w.window.makeWindow());
  WindowWorld::pump();

  // The window a second launch looks for, of the companion's size and look.
  HWND found = FindWindowW(L"MorrowCompanionWindow", nullptr);
  ASSERT_EQ(found, w.hwnd());
  wchar_t title[64] = {};
  GetWindowTextW(found, title, 64);
  EXPECT_STREQ(title, L"Morrow Companion");
  EXPECT_EQ(static_cast<DWORD>(GetWindowLongW(found, GWL_STYLE)) & (WS_POPUP | WS_MINIMIZEBOX | WS_CAPTION),
            static_cast<DWORD>(WS_POPUP | WS_MINIMIZEBOX));
  RECT r{};
  GetWindowRect(found, &r);
  const WindowSize size = initialSize();
  EXPECT_EQ(r.right - r.left, size.width);
  EXPECT_EQ(r.bottom - r.top, size.height);

  // The view got the start-up script before the page, and the page.
  ASSERT_EQ(w.view.startup.size(), 1u);
  EXPECT_NE(w.view.startup[0].find("window.companionWindow"), std::string::npos);
  EXPECT_EQ(w.view.navigated, std::vector<std::string>{kPage});

  // Refused: another document, text that is no JSON object, no action.
  w.window.message("http://127.0.0.1:4242/other", R"({"action":"minimize"})");
  w.window.message(kPage, "minimize");
  w.window.message(kPage, R"(["minimize"])");
  w.window.message(kPage, R"({"action":"shrink"})");
  WindowWorld::pump();
  EXPECT_FALSE(IsIconic(found));

  // The open-link rule: the site and what lies under it, case-sensitively.
  struct LinkCase {
    const char* url;
    bool opens;
  };
  const LinkCase links[] = {
      {"https://realm.example", true},
      {"https://realm.example/download/", true},
      {"https://realm.examplex", false},
      {"https://REALM.example/", false},
      {"https://other.example/", false},
  };
  for (const LinkCase& c : links) {
    w.opened.clear();
    w.window.message(kPage, std::string(R"({"OPEN":")") + c.url + "\"}");
    EXPECT_EQ(w.opened.size(), c.opens ? 1u : 0u) << c.url;
  }
  EXPECT_TRUE(w.logged("the page asked to open a link outside the site; ignored"));
  EXPECT_TRUE(w.logged("url=https://other.example/"));

  // "browse": the picker is owned by the window, starts from the game
  // path, and its answer reaches the page.
  w.window.message(kPage, R"({"Action":"browse"})");
  WindowWorld::pump();
  EXPECT_EQ(w.pickedOwner, w.hwnd());
  EXPECT_EQ(w.pickedFrom, "  \"C:\\Games\\Oru\\oru.exe\"  ");
  ASSERT_EQ(w.view.scripts.size(), 1u);
  EXPECT_EQ(w.view.scripts[0], folderEventScript(std::string("C:\\Games\\Oru")));

  // "minimize" from the page itself.
  w.window.message(kPage, R"({"action":"minimize"})");
  WindowWorld::pump();
  EXPECT_TRUE(IsIconic(found));

  // "close" with no game running closes for good and ends the loop.
  w.window.message(kPage, R"({"action":"close"})");
  w.window.loop();
  EXPECT_FALSE(IsWindow(found));
  EXPECT_EQ(w.view.closes, 1);
}

TEST(WindowTest, ClosedWhilePlayingItMinimizesAndEndsWithTheGame) {
  WindowWorld w;
  ASSERT_TRUE(w.window.makeWindow());
  WindowWorld::pump();
  HWND hwnd = w.hwnd();

  w.busy = true;
  w.window.message(kPage, R"({"action":"close"})");
  WindowWorld::pump();
  EXPECT_TRUE(IsWindow(hwnd));
  EXPECT_TRUE(IsIconic(hwnd));
  EXPECT_TRUE(w.window.closeAfterGame());
  EXPECT_TRUE(w.logged("window closed while the game runs; the companion ends when the game exits"));

  // Restoring it cancels the ending: a game exit then leaves it open.
  ShowWindow(hwnd, SW_RESTORE);
  WindowWorld::pump();
  EXPECT_FALSE(w.window.closeAfterGame());
  w.window.postGameExited();
  WindowWorld::pump();
  EXPECT_TRUE(IsWindow(hwnd));

  // Closed again during play; the game's exit notice, from the game's own
  // thread, ends the window and the companion.
  PostMessageW(hwnd, WM_CLOSE, 0, 0);
  WindowWorld::pump();
  ASSERT_TRUE(w.window.closeAfterGame());
  w.busy = false;
  std::thread([&] { w.window.postGameExited(); }).join();
  w.window.loop();
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_FALSE(w.quit.Done());  // open and loop alone do not end it; run does
}

// The window over the companion's WebView2 host and the stand-in loader:
// the page is loaded after the start-up script, the page's messages drive
// the window, and closing for good lets go of the whole runtime.
TEST(WindowTest, ThroughTheWebView2HostThePageLoadsAndItsMessagesDriveTheWindow) {
  FakeWebView2 fake;
  ASSERT_TRUE(fake.loaded()) << "the stand-in loader is not beside the test";
  fake.reset();
  WindowWorld w(true);
  ASSERT_TRUE(w.window.makeWindow());
  WindowWorld::pump();
  HWND hwnd = w.hwnd();

  const auto calls = fake.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0], "CreateCoreWebView2EnvironmentWithOptions browser=(null) userData=C:\\profile\\WebView2");
  size_t script = calls.size(), page = calls.size();
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].starts_with("AddScriptToExecuteOnDocumentCreated ")) script = i;
    if (calls[i] == std::string("Navigate ") + kPage) page = i;
  }
  ASSERT_LT(page, calls.size()) << "the page was not loaded";
  EXPECT_LT(script, page) << "the start-up script must come before the page";
  EXPECT_NE(calls[script].find("window.companionWindow"), std::string::npos);

  // Another document's message is ignored; the page's own minimizes.
  ASSERT_EQ(fake.postMessage(L"http://127.0.0.1:4242/elsewhere", L"{\"action\":\"minimize\"}"), S_OK);
  WindowWorld::pump();
  EXPECT_FALSE(IsIconic(hwnd));
  ASSERT_EQ(fake.postMessage(L"http://127.0.0.1:4242/?k=0123", L"{\"action\":\"minimize\"}"), S_OK);
  WindowWorld::pump();
  EXPECT_TRUE(IsIconic(hwnd));

  // A failed browser process is logged as the window's failure.
  ASSERT_EQ(fake.failProcess(), S_OK);
  EXPECT_TRUE(w.logged("a WebView2 process failed (kind 0)"));

  // "close" with no game running: the view is closed, the loop ends, and
  // nothing of the runtime is left.
  ASSERT_EQ(fake.postMessage(L"http://127.0.0.1:4242/?k=0123", L"{\"action\":\"close\"}"), S_OK);
  w.window.loop();
  EXPECT_FALSE(IsWindow(hwnd));
  const auto after = fake.calls();
  EXPECT_NE(std::find(after.begin(), after.end(), "remove_WebMessageReceived"), after.end());
  EXPECT_NE(std::find(after.begin(), after.end(), "Close"), after.end());
  WindowWorld::pump();
  EXPECT_EQ(fake.heldHandlers(), 0);
  EXPECT_EQ(fake.liveObjects(), 0);
}

// The runtime is there but its environment cannot be made: the failure is
// logged, the window goes, and the page opens in the browser.
TEST(WindowTest, WhenTheWebView2EnvironmentFailsThePageOpensInTheBrowser) {
  FakeWebView2 fake;
  ASSERT_TRUE(fake.loaded()) << "the stand-in loader is not beside the test";
  fake.reset(E_ACCESSDENIED);
  WindowWorld w(true);
  w.quit.Cancel();  // the fallback waits for the companion's end
  EXPECT_FALSE(w.window.makeWindow());
  EXPECT_EQ(w.opened, std::vector<std::string>{kPage});
  EXPECT_TRUE(w.logged("the WebView2 environment could not be created (Windows error 0x80070005)"));
  EXPECT_EQ(w.window.desktop(), nullptr);
  EXPECT_EQ(FindWindowW(L"MorrowCompanionWindow", nullptr), nullptr);
  WindowWorld::pump();
  EXPECT_EQ(fake.heldHandlers(), 0);
  EXPECT_EQ(fake.liveObjects(), 0);
}

#endif  // _WIN32

}  // namespace
}  // namespace morrow::companion
