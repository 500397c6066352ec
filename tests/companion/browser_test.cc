#include "companion/browser.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <thread>

#include "support/temp_dir.h"

namespace morrow::companion {
namespace {

using namespace std::chrono_literals;

// A stand-in xdg-open first on PATH that appends each link it is given to a
// file, so the test sees exactly what the system would have been asked to
// open.
class BrowserTest : public ::testing::Test {
 protected:
  BrowserTest() {
    dir.Write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + (dir / "opened") + "\"\n");
    chmod((dir / "bin/xdg-open").c_str(), 0755);
    if (const char* p = getenv("PATH")) oldPath = p;
    setenv("PATH", (dir / "bin:" + oldPath).c_str(), 1);
  }
  ~BrowserTest() override { setenv("PATH", oldPath.c_str(), 1); }

  // Waits (the opener is not waited for) until `want` lines were recorded.
  std::string Opened(size_t want) {
    for (int i = 0; i < 100; ++i) {
      std::string got = dir.Read("opened");
      if (size_t(std::count(got.begin(), got.end(), '\n')) >= want) return got;
      std::this_thread::sleep_for(50ms);
    }
    return dir.Read("opened");
  }

  testsupport::TempDir dir;
  std::string oldPath;
};

TEST_F(BrowserTest, OpensOnlyWebLinks) {
  for (const char* link :
       {"file:///etc/passwd", "HTTP://127.0.0.1/", "Https://x.example/", " http://x.example/",
        "javascript:alert(1)", "ms-settings:", "/usr/bin/xterm", "--help", "http:/x", "", "ftp://x.example/"})
    openBrowser(link);
  openBrowser("https://account.morrow.example/download/");
  openBrowser("http://127.0.0.1:8080/?k=abc def;$(reboot)");
  std::string opened = Opened(2);
  // Give a wrongly opened link time to show up as well.
  std::this_thread::sleep_for(200ms);
  opened = dir.Read("opened");
  // Either order: the openers run side by side.
  EXPECT_TRUE(opened == "https://account.morrow.example/download/\nhttp://127.0.0.1:8080/?k=abc def;$(reboot)\n" ||
              opened == "http://127.0.0.1:8080/?k=abc def;$(reboot)\nhttps://account.morrow.example/download/\n")
      << opened;
}

}  // namespace
}  // namespace morrow::companion
