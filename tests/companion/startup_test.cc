/*
 * Covers the startup helpers: a random page key and the page address built from it, the Unix
 * clock, logging to standard error and an owner-only file, and the loopback listener for the page.
 * The log tests capture standard error and call platform::flushStderr before reading it, because
 * the logger writes standard error from a thread of its own. The listener test checks that a real
 * port is reported, that a taken port fails with the bind error, and that out-of-range ports are
 * refused.
 */
#include "companion/startup.h"

#include <sys/stat.h>

#include <ctime>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "companion/page_listener.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace morrow::companion {
namespace {

using testsupport::TempDir;
using namespace std::chrono_literals;

// The key is 48 lowercase hex characters, and two calls give different keys. nowUnix must agree
// with time() to within one second.
TEST(Startup, PageKeyAndAddress) {
  std::string a = newPageKey(), b = newPageKey();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{48}"))) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(pageAddress("127.0.0.1:5000", a), "http://127.0.0.1:5000/?k=" + a);
  int64_t now = nowUnix();
  EXPECT_LE(std::abs(now - static_cast<int64_t>(time(nullptr))), 1);
}

// Two starts on one folder each log one line, and the file then holds both, so setUpLog appends
// rather than truncates. The pattern accepts a Z or a numeric zone offset. Values holding a space
// (msg, page) are quoted, and plain ones (version, single) are not.
TEST(Startup, LogGoesToStandardErrorAndAnOwnerOnlyFileThatLaterStartsAppendTo) {
  TempDir tmp;
  const std::string line =
      R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=INFO msg="Morrow Companion" )"
      R"(version=2\.0\.1 page="http://x/\?k=a b" single=false\n$)";
  for (int start = 1; start <= 2; ++start) {
    core::Logger log;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(setUpLog(log, tmp.path()));
    log.Info("Morrow Companion", {{"version", "2.0.1"}, {"page", "http://x/?k=a b"}, {"single", false}});
    ASSERT_TRUE(platform::flushStderr(10s));  // written by a thread of its own
    EXPECT_TRUE(std::regex_match(::testing::internal::GetCapturedStderr(), std::regex(line)));
  }
  std::string file = tmp.Read("companion.log");
  auto nl = file.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_TRUE(std::regex_match(file.substr(0, nl + 1), std::regex(line))) << file;
  EXPECT_TRUE(std::regex_match(file.substr(nl + 1), std::regex(line))) << file;
  struct stat st {};
  stat((tmp / "companion.log").c_str(), &st);
  // Masked to the permission bits, the mode must be 0600: read and write for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Four threads writing 200 lines each must give 800 lines after the kept "old\n". Each line
// matches the whole-line pattern, so no line is split or mixed with another.
TEST(Startup, TheLogFileKeepsWhatWasThereAndGetsWholeLinesFromEveryThread) {
  TempDir dir;
  dir.Write("companion.log", "old\n");
  ::testing::internal::CaptureStderr();
  {
    core::Logger log;
    ASSERT_FALSE(setUpLog(log, dir.path()));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < 200; i++) log.Info("tick", {{"thread", t}, {"i", i}});
      });
    }
    for (auto& t : threads) t.join();
  }
  (void)platform::flushStderr(10s);
  (void)::testing::internal::GetCapturedStderr();
  std::string text = dir.Read("companion.log");
  ASSERT_TRUE(text.starts_with("old\n"));
  size_t lines = 0;
  static const std::regex whole(R"(^time=\S+ level=INFO msg=tick thread=\d i=\d+$)");
  // Scanning starts at 4 to skip the 4-byte "old\n" that was in the file before.
  for (size_t pos = 4; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    EXPECT_TRUE(std::regex_match(text.substr(pos, nl - pos), whole));
    pos = nl + 1;
    lines++;
  }
  EXPECT_EQ(lines, 800u);
}

// setUpLog reports an error for a folder that does not exist, yet the logger still writes to
// standard error.
TEST(Startup, ALogFileThatCannotOpenLeavesStandardError) {
  TempDir tmp;
  core::Logger log;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(setUpLog(log, tmp / "missing/folder"));
  log.Warn("still logged", {{"err", core::Error::New("x")}});
  ASSERT_TRUE(platform::flushStderr(10s));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("level=WARN msg=\"still logged\" err=x\n"),
            std::string::npos);
}

// Port 0 lets the system choose a free port; listenerHost must report the port actually bound, not
// ":0".
TEST(Startup, PageListener) {
  boost::asio::io_context io;
  auto any = listenPage(io, 0);
  ASSERT_TRUE(any) << any.error().Text();
  std::string host = listenerHost(*any);
  EXPECT_TRUE(std::regex_match(host, std::regex(R"(127\.0\.0\.1:\d+)"))) << host;
  EXPECT_NE(host, "127.0.0.1:0");
  EXPECT_TRUE(any->local_endpoint().address().is_loopback());

  const int port = any->local_endpoint().port();
  // Binding the same port again fails with the bind error. Ports outside 0..65535 fail before any
  // bind, with "invalid port".
  auto taken = listenPage(io, port);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Text(), fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use", port));

  for (int64_t bad : {-1, 65536, 70000}) {
    auto r = listenPage(io, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), fmt::format("listen tcp: address {}: invalid port", bad));
  }
}

}  // namespace
}  // namespace morrow::companion
