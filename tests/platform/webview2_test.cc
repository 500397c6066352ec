// The WebView2 host, driven through the stand-in loader beside this test
// (WebView2Loader.dll, tests/platform/fake_webview2_loader.cc) in a real
// window under Wine: what the host asks of the runtime, in which order, what
// the page's messages and the runtime's failures become, and that closing
// lets go of everything.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/desktop_window.h"
#include "platform/fake_webview2_loader.h"

namespace morrow::platform {
namespace {

// Registered in SetUp with the same background colour the view options use.
constexpr char kClass[] = "MorrowWebView2TestWindow";
// Expected word for word as the userData of the first runtime call.
constexpr char kProfile[] = "C:\\users\\player\\AppData\\Roaming\\MorrowCompanion\\WebView2";
constexpr char kPage[] = "http://127.0.0.1:4242/?k=00ff";

struct NoHandler : WindowHandler {
  void closeRequested() override {}
  void resized(bool) override {}
  void gameExited() override {}
  void browseRequested() override {}
};

// Handles what is queued for this thread: the runtime's answers among it.
void pump() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

bool has(const std::vector<std::string>& calls, const std::string& call) {
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

class WebView2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.loaded()) << "the stand-in loader is not beside the test";
    fake.reset();
    // registerClass returns an error that is empty on success.
    ASSERT_FALSE(DesktopWindow::registerClass(kClass, 0x0B0907));
    auto made = DesktopWindow::create(kClass, "WebView2 test", ScreenRect{10, 20, 610, 420}, handler);
    ASSERT_TRUE(made) << made.error().Text();
    window = std::move(*made);
    window->show();
    pump();
  }

  // Messages and errors land in the fixture's vectors. Background 0x0B0907 is expected as
  // "255,7,9,11": alpha 255, then the low byte 0x07 as red, 0x09 green and 0x0B blue.
  WebViewOptions options(bool developerTools) {
    return {.userDataFolder = kProfile,
            .developerTools = developerTools,
            .background = 0x0B0907,
            .onMessage = [this](const std::string& source, const std::string& text) {
              messages.emplace_back(source, text);
            },
            .onError = [this](const core::Error& err) { errors.push_back(err.Text()); }};
  }

  FakeWebView2 fake;
  NoHandler handler;
  std::unique_ptr<DesktopWindow> window;
  std::vector<std::pair<std::string, std::string>> messages;
  std::vector<std::string> errors;
};

TEST_F(WebView2Test, TheVersionIsAskedOfTheLoaderBesideTheProgram) {
  auto version = webViewVersion();
  ASSERT_TRUE(version) << version.error().Text();
  EXPECT_EQ(*version, "120.0.2210.91");
}

TEST_F(WebView2Test, SetsUpTheViewInTheWindowWithTheProfileAndTheSettings) {
  struct Case {
    bool developerTools;
    const char* state;  // developer tools, context menus, browser keys
  };
  // The flag sets the three developer settings to the state; the four other settings are off
  // either way.
  for (const Case c : {Case{false, "off"}, Case{true, "on"}}) {
    fake.reset();
    auto view = openWebView(*window, options(c.developerTools));
    ASSERT_TRUE(view) << view.error().Text();
    const auto calls = fake.calls();
    ASSERT_GE(calls.size(), 2u);
    // The environment is made first with no browser folder, then a controller for this window's
    // handle, logged as a number.
    EXPECT_EQ(calls[0], std::string("CreateCoreWebView2EnvironmentWithOptions browser=(null) userData=") + kProfile);
    EXPECT_EQ(calls[1], "CreateCoreWebView2Controller " +
                            std::to_string(reinterpret_cast<uintptr_t>(window->handle())));
    for (const char* name :
         {"AreDevToolsEnabled", "AreDefaultContextMenusEnabled", "AreBrowserAcceleratorKeysEnabled"}) {
      EXPECT_TRUE(has(calls, std::string("settings ") + name + " " + c.state)) << name;
    }
    for (const char* name :
         {"IsStatusBarEnabled", "IsSwipeNavigationEnabled", "IsPasswordAutosaveEnabled", "IsGeneralAutofillEnabled"}) {
      EXPECT_TRUE(has(calls, std::string("settings ") + name + " off")) << name;
    }
    EXPECT_TRUE(has(calls, "put_DefaultBackgroundColor 255,7,9,11"));
    EXPECT_TRUE(has(calls, "add_WebMessageReceived"));
    EXPECT_TRUE(has(calls, "add_ProcessFailed"));
    RECT client{};
    GetClientRect(static_cast<HWND>(window->handle()), &client);
    // The view fills the client area from its top-left corner.
    EXPECT_TRUE(has(calls, "put_Bounds 0,0," + std::to_string(client.right) + "," + std::to_string(client.bottom)));
    (*view)->close();
  }
}

TEST_F(WebView2Test, CarriesTheWindowsCallsAndThePagesMessagesAndLetsGoOfAllOnClose) {
  auto opened = openWebView(*window, options(false));
  ASSERT_TRUE(opened) << opened.error().Text();
  std::unique_ptr<WebView> view = std::move(*opened);
  // Cleared after opening, so the log holds only the calls that follow, in order.
  fake.reset();

  view->addStartupScript("window.companionWindow = () => {};\nnull;");
  view->navigate(kPage);
  view->executeScript("window.dispatchEvent(new Event('x'));");
  view->parentMoved();
  view->focus();
  pump();  // the scripts' completions
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{
                              "AddScriptToExecuteOnDocumentCreated window.companionWindow = () => {}; null;",
                              std::string("Navigate ") + kPage,
                              "ExecuteScript window.dispatchEvent(new Event('x'));",
                              "NotifyParentWindowPositionChanged",
                              "MoveFocus 0",
                          }));
  EXPECT_TRUE(errors.empty()) << errors.front();

  // A page's message reaches the window with the address that posted it,
  // in UTF-8.
  ASSERT_EQ(fake.postMessage(L"http://127.0.0.1:4242/?k=00ff", L"{\"open\":\"https://r\u00e9alm.example/\"}"), S_OK);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, kPage);
  EXPECT_EQ(messages[0].second, "{\"open\":\"https://r\xc3\xa9" "alm.example/\"}");

  // A failed browser process after opening is told to the window.
  ASSERT_EQ(fake.failProcess(), S_OK);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "a WebView2 process failed (kind 0)");

  // Closing unhooks both handlers, closes the controller, and every object
  // of the runtime's goes, as do the references it held on ours.
  fake.reset();
  view->close();
  pump();
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"remove_WebMessageReceived", "remove_ProcessFailed", "Close"}));
  EXPECT_EQ(fake.heldHandlers(), 0);
  EXPECT_EQ(fake.liveObjects(), 0);
  EXPECT_NE(fake.postMessage(L"http://127.0.0.1:4242/?k=00ff", L"{}"), S_OK);
  EXPECT_EQ(messages.size(), 1u);

  // Destroying a closed view adds no calls, so the log keeps its three.
  view.reset();  // a closed view's own end does nothing more
  EXPECT_EQ(fake.calls().size(), 3u);
}

TEST_F(WebView2Test, ScriptsThatFailLaterAreToldOnlyWhileTheViewIsOpen) {
  auto opened = openWebView(*window, options(false));
  ASSERT_TRUE(opened) << opened.error().Text();
  std::unique_ptr<WebView> view = std::move(*opened);
  // The second argument makes the script calls fail later; E_FAIL is reported as 0x80004005.
  fake.reset(S_OK, E_FAIL);

  view->addStartupScript("1;");
  view->executeScript("2;");
  EXPECT_TRUE(errors.empty()) << "the runtime answers later, through the message loop";
  pump();
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "the start-up script could not be added (Windows error 0x80004005)",
                        "a script could not be run in the page (Windows error 0x80004005)",
                    }));

  // An answer that arrives after the close reaches no one.
  errors.clear();
  // This script's failure is answered only after close, and it must not reach onError.
  view->executeScript("3;");
  view->close();
  view.reset();
  pump();
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_EQ(fake.heldHandlers(), 0);
  EXPECT_EQ(fake.liveObjects(), 0);
}

TEST_F(WebView2Test, AFailedEnvironmentIsAClearErrorAndLeavesNothingBehind) {
  // The first argument fails environment creation, so openWebView returns the error itself; the
  // pump then checks that nothing is still held.
  fake.reset(E_FAIL);
  auto view = openWebView(*window, options(false));
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().Text(), "the WebView2 environment could not be created (Windows error 0x80004005)");
  pump();
  EXPECT_EQ(fake.heldHandlers(), 0);
  EXPECT_EQ(fake.liveObjects(), 0);
}

}  // namespace
}  // namespace morrow::platform
