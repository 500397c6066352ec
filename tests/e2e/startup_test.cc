// Start-up of the built companion: its exit codes, its fatal messages and
// what a normal start leaves behind.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using morrow::testsupport::TempDir;

// One run of the companion with its per-user folders in a temporary folder,
// no display (so no dialog opens), and its output in files there.
class Companion {
 public:
  explicit Companion(const TempDir& home) : home_(home) {}

  // Standard error from now on: this descriptor (a pipe's end), not a file.
  void SetStderr(int fd) { stderrFd_ = fd; }

  // withStderr false: started as from the desktop, with no standard error.
  void Start(const std::vector<std::string>& args, bool withStderr = true) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env.erase("DISPLAY");
    env.erase("WAYLAND_DISPLAY");
    env["HOME"] = home_ / "home";
    env["XDG_CONFIG_HOME"] = home_ / "config";
    env["XDG_DATA_HOME"] = home_ / "data";
    env["XDG_RUNTIME_DIR"] = home_.path();
    std::vector<std::string> envText, argv = {COMPANION_EXE};
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    for (auto& s : envText) e.push_back(s.data());
    a.push_back(nullptr);
    e.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (home_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (withStderr && stderrFd_ >= 0) {
      posix_spawn_file_actions_adddup2(&fa, stderrFd_, 2);
    } else if (withStderr) {
      posix_spawn_file_actions_addopen(&fa, 2, (home_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    } else {
      posix_spawn_file_actions_addclose(&fa, 2);
    }
    ASSERT_EQ(posix_spawn(&pid_, COMPANION_EXE, &fa, nullptr, a.data(), e.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }

  // The exit code, or -1 when it did not end within the time (it is killed)
  // or a signal ended it.
  int Wait(std::chrono::seconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  int Run(const std::vector<std::string>& args) {
    Start(args);
    return Wait();
  }

  // Waits for a line in companion.log that matches `re`.
  std::optional<std::smatch> WaitForLog(const std::regex& re) {
    for (int i = 0; i < 1500; ++i) {
      log_ = home_.Read("config/MorrowCompanion/companion.log");
      std::smatch m;
      if (std::regex_search(log_, m, re)) return m;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  void Signal(int sig) { kill(pid_, sig); }
  std::string Stderr() const { return home_.Read("stderr"); }
  std::string Stdout() const { return home_.Read("stdout"); }
  const std::string& Log() const { return log_; }

 private:
  const TempDir& home_;
  pid_t pid_ = -1;
  int stderrFd_ = -1;
  std::string log_;
};

TEST(Startup, HelpAndBadCommandLines) {
  TempDir home;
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
  EXPECT_FALSE(home.Exists("config/MorrowCompanion/config.json"));
}

TEST(Startup, UnreadableSettingsAreFatalAndLeftAsTheyAre) {
  for (const char* text : {"{\"site\": \"https://a.example\",", "{\"realm\": 7}"}) {
    TempDir home;
    home.Write("config/MorrowCompanion/config.json", text);
    Companion c(home);
    EXPECT_EQ(c.Run({"-realm", "other"}), 1) << text;
    EXPECT_TRUE(c.Stderr().find("The companion's settings could not be read.\n\njson: ") != std::string::npos)
        << c.Stderr();
    EXPECT_EQ(home.Read("config/MorrowCompanion/config.json"), text);
  }
}

TEST(Startup, APortInUseIsFatal) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  const int port = taken.local_endpoint().port();
  TempDir home;
  Companion c(home);
  EXPECT_EQ(c.Run({"-port", std::to_string(port)}), 1);
  const std::string want = "The companion's page could not start.\n\nlisten tcp 127.0.0.1:" +
                           std::to_string(port) + ": bind: address already in use\n";
  EXPECT_NE(c.Stderr().find(want), std::string::npos) << c.Stderr();
  // The ERROR record comes first, in the log file as well.
  EXPECT_LT(c.Stderr().find("level=ERROR msg=\"the companion's page could not start\" err="),
            c.Stderr().find(want));
  EXPECT_NE(home.Read("config/MorrowCompanion/companion.log").find("level=ERROR"), std::string::npos);
}

TEST(Startup, ANormalStartServesUntilSigterm) {
  TempDir home;
  Companion c(home);
  c.Start({"-port", "0", "-login-plaintext", "-client", "  \"/games/Orunreach\" ", "-realm", "r1", "extra"});
  auto m = c.WaitForLog(std::regex(
      R"(time=\S+ level=INFO msg="Morrow Companion" version=(\S+) build=(\S+) site=(\S+) login=(\S+) )"
      // The address holds "=", so the log quotes it.
      R"(page="http://127\.0\.0\.1:(\d+)/\?k=[0-9a-f]{48}" single=false\n)"));
  ASSERT_TRUE(m) << c.Log() << c.Stderr();
  const int port = std::stoi((*m)[5]);
  EXPECT_NE(port, 0);

  // The page's port is really open on the loopback interface.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
  EXPECT_FALSE(ec) << ec.message();

  // The settings options were saved for later launches.
  std::string cfg = home.Read("config/MorrowCompanion/config.json");
  EXPECT_NE(cfg.find("\"loginPlaintext\": true"), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("\"realm\": \"r1\""), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("\"clientPath\": \"/games/Orunreach\""), std::string::npos) << cfg;

  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0);
  EXPECT_NE(c.Stderr().find("msg=\"Morrow Companion\""), std::string::npos);

  // A later launch without options keeps them; SIGINT ends it as well.
  Companion again(home);
  again.Start({});
  ASSERT_TRUE(again.WaitForLog(std::regex(R"(msg="Morrow Companion"[\s\S]*msg="Morrow Companion")")));
  again.Signal(SIGINT);
  EXPECT_EQ(again.Wait(), 0);
  cfg = home.Read("config/MorrowCompanion/config.json");
  EXPECT_NE(cfg.find("\"loginPlaintext\": true"), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("\"realm\": \"r1\""), std::string::npos) << cfg;
}

TEST(Startup, WithoutStandardErrorTheLogStillGoesToTheFile) {
  TempDir home;
  Companion c(home);
  c.Start({"-no-browser"}, /*withStderr=*/false);
  ASSERT_TRUE(c.WaitForLog(std::regex(R"(level=INFO msg="Morrow Companion" [^\n]*single=false\n$)")))
      << c.Log();
  EXPECT_EQ(std::count(c.Log().begin(), c.Log().end(), '\n'), 1) << c.Log();  // once, not once per sink
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0);
  EXPECT_FALSE(home.Exists("stderr"));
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

TEST(Startup, AStandardErrorNobodyReadsNeitherEndsNorStallsTheCompanion) {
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
    TempDir home;
    StderrPipe pipe;
    c.reader(pipe);
    Companion companion(home);
    companion.SetStderr(pipe.fds[1]);
    companion.Start({"-port", "0", "-no-browser"});
    pipe.Close(1);
    // The log file gets the start's line, so the line to standard error
    // neither ended the process nor held the logger.
    EXPECT_TRUE(companion.WaitForLog(std::regex(R"(level=INFO msg="Morrow Companion" )"))) << c.name;
    companion.Signal(SIGTERM);
    EXPECT_EQ(companion.Wait(), 0) << c.name;
  }
}

}  // namespace
