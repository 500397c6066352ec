// The desktop calls on Windows, run under Wine on a virtual display: a
// running companion's window is found by its class and restored, and the
// web view runtime's absence is told as such.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "core/text.h"
#include "platform/desktop.h"

namespace morrow::platform {
namespace {

// A top-level window of a class of its own, as a running companion shows.
class TestWindow {
 public:
  explicit TestWindow(const std::wstring& cls) : cls_(cls) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = cls_.c_str();
    RegisterClassExW(&wc);
    hwnd_ = CreateWindowExW(0, cls_.c_str(), L"Morrow Companion", WS_POPUP | WS_MINIMIZEBOX, 0, 0, 200,
                            100, nullptr, nullptr, wc.hInstance, nullptr);
  }
  ~TestWindow() {
    if (hwnd_) DestroyWindow(hwnd_);
    UnregisterClassW(cls_.c_str(), GetModuleHandleW(nullptr));
  }
  HWND get() const { return hwnd_; }

  // Handles what is queued for the window (the show and restore requests).
  void pump() const {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }

 private:
  std::wstring cls_;
  HWND hwnd_ = nullptr;
};

std::string uniqueClass() { return "MorrowCompanionTestWindow" + core::Hex(core::RandomBytes(4)); }

TEST(DesktopTest, NoWindowOfTheClassIsNothingToBringForward) {
  EXPECT_FALSE(bringWindowForward(uniqueClass()));
}

TEST(DesktopTest, AMinimizedWindowIsFoundByItsClassAndRestored) {
  const std::string cls = uniqueClass();
  TestWindow window(std::wstring(cls.begin(), cls.end()));
  ASSERT_NE(window.get(), nullptr) << "no window could be made: " << GetLastError();
  ShowWindow(window.get(), SW_SHOWNORMAL);
  ShowWindow(window.get(), SW_MINIMIZE);
  window.pump();
  ASSERT_TRUE(IsIconic(window.get()));

  EXPECT_TRUE(bringWindowForward(cls));
  window.pump();
  EXPECT_FALSE(IsIconic(window.get())) << "the window stayed minimized";
  EXPECT_TRUE(IsWindowVisible(window.get()));
}

TEST(DesktopTest, TheMissingWebViewLoaderIsToldAsSuch) {
  // Wine has no WebView2 runtime, and the loader is not shipped beside the
  // tests: the companion then shows its page in the browser.
  EXPECT_TRUE(hasNativeWindow());
  auto version = webViewVersion();
  ASSERT_FALSE(version) << "found a runtime: " << *version;
  EXPECT_TRUE(version.error().Text().starts_with("the WebView2 loader is not installed: "))
      << version.error().Text();
}

}  // namespace
}  // namespace morrow::platform
