// Start-up of the built companion: its exit codes and fatal messages, what
// a normal start leaves behind and takes away again, and how later launches
// find the one that runs.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "e2e/companion_process.h"
#include "support/fake_site.h"
#include "support/standin.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using morrow::testsupport::Companion;
using morrow::testsupport::configFile;
using morrow::testsupport::FakeSite;
using morrow::testsupport::TempDir;

const std::string kAddressFile = configFile("instance.url");

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A site that answers nothing useful: the updater's checks stay on this
// machine.
class StartupTest : public ::testing::Test {
 protected:
  std::vector<std::string> args(std::vector<std::string> more = {}) const {
    std::vector<std::string> a = {"-no-browser", "-site", site.origin()};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  FakeSite site;
  TempDir home;
};

TEST_F(StartupTest, HelpAndBadCommandLines) {
  Companion c(home);
  for (const char* help : {"-h", "--help"}) {
    EXPECT_EQ(c.Run({help}), 0) << help;
    EXPECT_TRUE(c.Stderr().starts_with("Usage of morrow-companion:\n  -client string\n")) << c.Stderr();
    EXPECT_EQ(c.Stdout(), "");
  }
  EXPECT_EQ(c.Run({"-realm", "x", "-bogus"}), 2);
  EXPECT_TRUE(c.Stderr().starts_with("flag provided but not defined: -bogus\nUsage of morrow-companion:\n"))
      << c.Stderr();
  EXPECT_EQ(c.Run({"-port", "http"}), 2);
  EXPECT_NE(c.Stderr().find("invalid value \"http\" for flag -port"), std::string::npos);
  // Nothing was loaded or written.
  EXPECT_FALSE(home.Exists(configFile("config.json")));
  EXPECT_FALSE(home.Exists(kAddressFile));
}

TEST_F(StartupTest, UnreadableSettingsAreFatalAndLeftAsTheyAre) {
  for (const char* text : {"{\"site\": \"https://a.example\",", "{\"realm\": 7}"}) {
    TempDir home;
    home.Write(configFile("config.json"), text);
    Companion c(home);
    EXPECT_EQ(c.Run({"-realm", "other"}), 1) << text;
    EXPECT_TRUE(c.Stderr().find("The companion's settings could not be read.\n\njson: ") != std::string::npos)
        << c.Stderr();
    EXPECT_EQ(home.Read(configFile("config.json")), text);
    EXPECT_FALSE(home.Exists(kAddressFile));
  }
}

TEST_F(StartupTest, APortInUseIsFatal) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  const int port = taken.local_endpoint().port();
  Companion c(home);
  EXPECT_EQ(c.Run(args({"-port", std::to_string(port)})), 1);
  const std::string want = "The companion's page could not start.\n\nlisten tcp 127.0.0.1:" +
                           std::to_string(port) + ": bind: address already in use\n";
  EXPECT_NE(c.Stderr().find(want), std::string::npos) << c.Stderr();
  // The ERROR record comes first, in the log file as well.
  EXPECT_LT(c.Stderr().find("level=ERROR msg=\"the companion's page could not start\" err="),
            c.Stderr().find(want));
  EXPECT_NE(home.Read(configFile("companion.log")).find("level=ERROR"), std::string::npos);
  EXPECT_FALSE(home.Exists(kAddressFile));
}

TEST_F(StartupTest, ANormalStartServesUntilSigterm) {
  Companion c(home);
  c.Start({"-port", "0", "-site", site.origin(), "-login-plaintext", "-client",
           "  \"/games/Orunreach\" ", "-realm", "r1", "extra"});
  auto m = c.WaitForLog(std::regex(
      R"(time=\S+ level=INFO msg="Morrow Companion" version=(\S+) build=(\S+) site=(\S+) login=(\S+) )"
      // The address holds "=", so the log quotes it.
      R"re(page="(http://127\.0\.0\.1:(\d+)/\?k=[0-9a-f]{48})" single=true\n)re"));
  ASSERT_TRUE(m) << c.Log() << c.Stderr();
  const std::string page = (*m)[5];
  const int port = std::stoi((*m)[6]);
  EXPECT_NE(port, 0);
  // Published for later launches.
  EXPECT_EQ(home.Read(kAddressFile), page + "\n");
  // Without -no-browser the page opens in the browser (there is no window here).
  ASSERT_TRUE(morrow::testsupport::Eventually([&] { return !c.Opened().empty(); }, 10s));
  EXPECT_EQ(c.Opened(), page + "\n");

  // The page's port is really open on the loopback interface.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
  EXPECT_FALSE(ec) << ec.message();

  // The settings options were saved for later launches.
  std::string cfg = home.Read(configFile("config.json"));
  EXPECT_NE(cfg.find("\"loginPlaintext\": true"), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("\"realm\": \"r1\""), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("\"clientPath\": \"/games/Orunreach\""), std::string::npos) << cfg;

  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0);
  EXPECT_NE(c.Stderr().find("msg=\"Morrow Companion\""), std::string::npos);
  EXPECT_FALSE(home.Exists(kAddressFile));

  // A later launch without options keeps them; SIGINT ends it as well.
  Companion again(home, "again");
  again.Start({"-no-browser"});
  ASSERT_FALSE(again.WaitForPage().empty()) << again.Log();
  again.Signal(SIGINT);
  EXPECT_EQ(again.Wait(), 0);
  cfg = home.Read(configFile("config.json"));
  EXPECT_NE(cfg.find("\"loginPlaintext\": true"), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("\"realm\": \"r1\""), std::string::npos) << cfg;
}

TEST_F(StartupTest, TheQuitOfThePageAndBothSignalsEndItTheSameWay) {
  struct Case {
    const char* name;
    int signal;  // 0: the page's quit
  } cases[] = {{"quit", 0}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Companion c(home, k.name);
    c.Start(args());
    const std::string page = c.WaitForPage();
    ASSERT_FALSE(page.empty()) << c.Log();
    EXPECT_EQ(home.Read(kAddressFile), page + "\n");
    EXPECT_EQ(c.Api("GET", "/api/state").status, 200);

    auto asked = Clock::now();
    if (k.signal) {
      c.Signal(k.signal);
    } else {
      auto r = c.Api("POST", "/api/quit");
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, nlohmann::json({{"ok", true}}));
    }
    EXPECT_EQ(c.Wait(), 0);
    EXPECT_LT(Clock::now() - asked, 2500ms);
    EXPECT_FALSE(home.Exists(kAddressFile));
    EXPECT_EQ(c.Api("GET", "/api/state").status, 0);  // nothing listens any more
  }
}

TEST_F(StartupTest, ASecondLaunchHandsOverToTheRunningCompanion) {
  Companion first(home, "first");
  first.Start(args({"-realm", "r1"}));
  const std::string page = first.WaitForPage();
  ASSERT_FALSE(page.empty()) << first.Log();
  // Its first update check is over: from here on it logs nothing while idle.
  ASSERT_TRUE(first.WaitForLog(std::regex("msg=\"no update information\"")));
  const std::string settings = home.Read(configFile("config.json"));

  struct Case {
    std::vector<std::string> args;
    std::string stdout_;  // what it prints
    std::string opened;   // what it opens in the browser
    bool warns;
  } cases[] = {
      {{"-no-browser"}, page + "\n", "", false},
      {{"--no-browser=true"}, page + "\n", "", false},
      {{"-realm", "x", "-no-browser"}, page + "\n", "", true},
      // No window to bring forward: the running page opens in the browser.
      {{}, "", page + "\n", false},
      {{"-realm", "x"}, "", page + "\n", true},
  };
  int n = 0;
  for (const auto& k : cases) {
    std::string shown;
    for (const auto& a : k.args) shown += a + " ";
    SCOPED_TRACE(shown);
    home.Write("opened", "");
    const std::string before = home.Read(configFile("companion.log"));
    Companion second(home, "second" + std::to_string(n++));
    auto start = Clock::now();
    EXPECT_EQ(second.Run(k.args), 0);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(second.Stdout(), k.stdout_);
    ASSERT_TRUE(morrow::testsupport::Eventually([&] { return second.Opened() == k.opened; }, 5s))
        << second.Opened();

    const std::string added = home.Read(configFile("companion.log")).substr(before.size());
    EXPECT_TRUE(std::regex_search(
        added, std::regex(R"(level=INFO msg="the companion is already running; showing it" version=\S+\n)")))
        << added;
    std::string args;
    for (const auto& a : k.args) args += (args.empty() ? "" : " ") + a;
    const std::string warn =
        "level=WARN msg=\"options given to a second launch are ignored; quit the running companion "
        "first\" args=\"[" + args + "]\"\n";
    EXPECT_EQ(added.find(warn) != std::string::npos, k.warns) << added;
    EXPECT_EQ(count(added, "level="), k.warns ? 2u : 1u) << added;
    // Nothing else of a start ran: no settings read or saved, no record.
    EXPECT_EQ(home.Read(configFile("config.json")), settings);
    EXPECT_EQ(home.Read(kAddressFile), page + "\n");
  }

  EXPECT_EQ(first.Api("POST", "/api/quit").status, 200);
  EXPECT_EQ(first.Wait(), 0);
}

TEST_F(StartupTest, AStaleAddressFromAKilledCompanionIsReplaced) {
  Companion killed(home, "killed");
  killed.Start(args());
  const std::string old = killed.WaitForPage();
  ASSERT_FALSE(old.empty());
  killed.Signal(SIGKILL);
  killed.Wait();
  ASSERT_EQ(home.Read(kAddressFile), old + "\n");

  Companion next(home, "next");
  auto start = Clock::now();
  next.Start(args());
  const std::string page = next.WaitForPage();
  ASSERT_FALSE(page.empty());
  EXPECT_LT(Clock::now() - start, 5s);  // no waiting on the dead one
  EXPECT_NE(page, old);
  EXPECT_NE(next.Log().find("single=true\n"), std::string::npos) << next.Log();
  EXPECT_EQ(home.Read(kAddressFile), page + "\n");
  EXPECT_EQ(next.Api("POST", "/api/quit").status, 200);
  EXPECT_EQ(next.Wait(), 0);
  EXPECT_FALSE(home.Exists(kAddressFile));
}

TEST_F(StartupTest, AGuardHeldByASilentProcessLeavesAFullUnguardedStart) {
  // The holder's lock, taken the way a companion takes it, and an address
  // that names nothing that answers.
  home.Write("MorrowCompanion.lock", "");
  int fd = ::open((home / "MorrowCompanion.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  const std::string silent = "http://127.0.0.1:" + std::to_string(site.port()) + "/?k=silent\n";
  home.Write(kAddressFile, silent);

  Companion c(home);
  auto start = Clock::now();
  c.Start(args());
  const std::string page = c.WaitForPage(40s);
  auto took = Clock::now() - start;
  ASSERT_FALSE(page.empty()) << c.Log();
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 20s);
  EXPECT_TRUE(std::regex_search(
      c.Log(), std::regex("level=WARN msg=\"running without the single-instance guard\" "
                          "err=\"another companion holds the single-instance mutex but its page does "
                          "not answer\"\n[\\s\\S]*msg=\"Morrow Companion\" [^\n]* single=false\n")))
      << c.Log();
  // It asked the named page, which answered nothing of a companion.
  EXPECT_GE(site.Count("/api/state"), 30u);
  // Its own address is not published, and its end leaves the holder's alone.
  EXPECT_EQ(home.Read(kAddressFile), silent);
  EXPECT_EQ(c.Api("GET", "/api/state").status, 200);
  EXPECT_EQ(c.Api("POST", "/api/quit").status, 200);
  EXPECT_EQ(c.Wait(), 0);
  EXPECT_EQ(home.Read(kAddressFile), silent);
  ::close(fd);
}

TEST_F(StartupTest, WithoutStandardErrorTheLogStillGoesToTheFile) {
  Companion c(home);
  c.Start(args(), /*withStderr=*/false);
  ASSERT_FALSE(c.WaitForPage().empty()) << c.Log();
  EXPECT_EQ(count(c.Log(), "msg=\"Morrow Companion\""), 1u) << c.Log();  // once, not once per sink
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0);
  EXPECT_FALSE(home.Exists("stderr-companion"));
}

// A pipe for the companion's standard error, its ends closed with it.
struct StderrPipe {
  StderrPipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~StderrPipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void Close(int end) {
    ::close(fds[end]);
    fds[end] = -1;
  }
  int fds[2] = {-1, -1};  // read end, write end
};

TEST_F(StartupTest, AStandardErrorNobodyReadsNeitherEndsNorStallsTheCompanion) {
  struct Case {
    const char* name;
    // Prepares the pipe after the companion has its write end.
    std::function<void(StderrPipe&)> reader;
  } cases[] = {
      // Writing to it fails with EPIPE (or, unless ignored, SIGPIPE ends
      // the writer at its first log line).
      {"its reader has gone", [](StderrPipe& p) { p.Close(0); }},
      // Full from the start: every write would wait for a reader that never
      // reads.
      {"its reader never reads",
       [](StderrPipe& p) {
         ::fcntl(p.fds[1], F_SETPIPE_SZ, 4096);
         ::fcntl(p.fds[1], F_SETFL, O_NONBLOCK);
         const std::string block(4096, 'x');
         while (::write(p.fds[1], block.data(), block.size()) > 0) {
         }
         ::fcntl(p.fds[1], F_SETFL, 0);  // the companion's writes would wait
       }},
  };
  for (const auto& c : cases) {
    StderrPipe pipe;
    c.reader(pipe);
    Companion companion(home, c.name);
    companion.SetStderr(pipe.fds[1]);
    companion.Start(args({"-port", "0"}));
    pipe.Close(1);
    // The log file gets the start's line, so the line to standard error
    // neither ended the process nor held the logger.
    EXPECT_FALSE(companion.WaitForPage().empty()) << c.name;
    companion.Signal(SIGTERM);
    EXPECT_EQ(companion.Wait(), 0) << c.name;
  }
}

}  // namespace
