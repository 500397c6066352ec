// The folder dialog under Wine on a virtual display: it opens with its
// title, a close without a choice is a cancel and no error, and a thread
// in the other COM apartment is refused with the system's code.
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/folder_dialog.h"

namespace morrow::platform {
namespace {

constexpr wchar_t kTitle[] = L"Choose a folder for the test";

// Waits for the dialog titled kTitle and closes it as the player's Cancel
// button does; `seen` tells whether it ever appeared.
void cancelWhenShown(std::atomic<bool>& seen, UINT how) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    if (HWND dialog = FindWindowW(nullptr, kTitle)) {
      seen = true;
      if (how == WM_CLOSE) {
        PostMessageW(dialog, WM_CLOSE, 0, 0);
      } else {
        PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
      }
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

TEST(FolderDialogTest, OpensAndAClosedDialogIsACancelNotAnError) {
  char temp[MAX_PATH] = {};
  GetTempPathA(MAX_PATH, temp);
  for (UINT how : {UINT(WM_CLOSE), UINT(WM_COMMAND)}) {
    std::atomic<bool> seen{false};
    std::thread closer(cancelWhenShown, std::ref(seen), how);
    // Started at an existing folder, then at one that does not exist (the
    // system's choice then, and no error).
    auto chosen = pickFolder(nullptr, how == WM_CLOSE ? temp : "C:\\no\\such\\folder",
                             "Choose a folder for the test");
    closer.join();
    EXPECT_TRUE(seen) << "the dialog never showed";
    ASSERT_TRUE(chosen) << chosen.error().Text();
    EXPECT_EQ(*chosen, "");
  }
}

TEST(FolderDialogTest, AThreadInTheMultiThreadedApartmentIsRefused) {
  std::string text;
  std::thread([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    auto chosen = pickFolder(nullptr, "", "Choose a folder for the test");
    text = chosen ? "chose " + *chosen : chosen.error().Text();
    CoUninitialize();
  }).join();
  EXPECT_EQ(text, "the folder picker failed (Windows error 0x80010106)");
}

}  // namespace
}  // namespace morrow::platform
