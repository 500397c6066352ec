/*
 * Linux-only tests of the platform seam: how configBase picks its folder, how openLink starts
 * xdg-open, when showMessageBox runs zenity, and that SIGTERM and SIGINT become quit requests.
 * Each tool test points PATH at a TempDir whose bin folder holds a fakeTool script, which writes
 * the arguments it got into a file the test then reads. openLink's record is polled for with
 * waitForFile, while showMessageBox's record is read at once. zombieChildren scans /proc so a test
 * can check that openLink's child was reaped. The signal test forks, so its handlers change only
 * the child process.
 */
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace morrow::platform {
namespace {

using namespace std::chrono_literals;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// An empty XDG_CONFIG_HOME counts as unset and falls back to HOME/.config; with neither set, or
// both empty, the answer is the empty string.
TEST(ConfigBase, FollowsXdgThenHome) {
  TempDir tmp;
  struct Case {
    std::optional<std::string> xdg, home;
    std::string want;
  } cases[] = {
      {"/x/config", "/home/p", "/x/config"},
      {"", "/home/p", "/home/p/.config"},
      {std::nullopt, "/home/p", "/home/p/.config"},
      {std::nullopt, std::nullopt, ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    // A nullopt case leaves the variable unset for that round, which the failure message prints as
    // "(unset)".
    env.Set("XDG_CONFIG_HOME", c.xdg);
    env.Set("HOME", c.home);
    EXPECT_EQ(configBase(), c.want) << c.xdg.value_or("(unset)") << " " << c.home.value_or("(unset)");
  }
  EXPECT_EQ(platformName(), "linux");
}

// Puts a stand-in for `tool` first on PATH that records its arguments, one
// per line, in <tmp>/<tool>.args.
void fakeTool(const TempDir& tmp, const std::string& tool) {
  // printf '%s\n' "$@" writes each argument on a line of its own, so an argument with spaces or
  // quotes stays one line; the record goes to <tmp>/<tool>.args, outside bin.
  tmp.Write("bin/" + tool, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (tmp / tool) + ".args\"\n");
  // Without the execute bit, the script on PATH would not be run.
  chmod((tmp / ("bin/" + tool)).c_str(), 0755);
}

std::string waitForFile(const TempDir& tmp, const std::string& rel) {
  // Polls up to 200 times at 10 ms, about two seconds, because openLink returns before the tool
  // has written its record.
  for (int i = 0; i < 200 && !tmp.Exists(rel); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(20ms);  // let the writer finish
  return tmp.Read(rel);
}

int zombieChildren() {
  int n = 0;
  DIR* d = opendir("/proc");
  while (dirent* e = readdir(d)) {
    if (!isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;  // processes only
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The command name in parentheses may hold spaces or ')', so parsing starts after the last
    // ')'. For "412 (a b) Z 900 ...", state is 'Z' and the parent is 900.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid() && state == 'Z') ++n;
  }
  closedir(d);
  return n;
}

TEST(OpenLink, RunsXdgOpenWithoutAShellAndLeavesNoZombie) {
  TempDir tmp;
  fakeTool(tmp, "xdg-open");
  ScopedEnv env("PATH", tmp / "bin");
  // If the link went through a shell, the &, $(), backticks and quotes would run touch and create
  // pwned; without one, the tool gets the whole link as a single argument.
  const std::string link = "https://site.example/?a=1&b=$(touch " + (tmp / "pwned") + ");`id` 'x'";
  ASSERT_FALSE(openLink(link));
  EXPECT_EQ(waitForFile(tmp, "xdg-open.args"), link + "\n");
  EXPECT_FALSE(tmp.Exists("pwned"));
  int zombies = 1;
  // Gives the child up to 100 tries at 10 ms to be reaped before a zombie counts as left behind.
  for (int i = 0; i < 100 && (zombies = zombieChildren()) > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(zombies, 0);
}

TEST(OpenLink, AMissingToolIsAnError) {
  TempDir tmp;
  // With PATH set to an empty folder, xdg-open cannot be found, and openLink itself returns the
  // failure.
  ScopedEnv env("PATH", tmp.path());
  auto err = openLink("https://site.example/");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "start xdg-open: no such file or directory");
}

TEST(MessageBox, UsesZenityWhenADisplayIsSet) {
  TempDir tmp;
  fakeTool(tmp, "zenity");
  ScopedEnv env("PATH", tmp / "bin");
  // DISPLAY set and WAYLAND_DISPLAY unset selects the zenity path; the text still goes to standard
  // error as well.
  env.Set("DISPLAY", ":0");
  env.Set("WAYLAND_DISPLAY", std::nullopt);
  ::testing::internal::CaptureStderr();
  // The markup and ampersand must reach zenity as plain text under --no-markup, with title and
  // text each as one argument.
  showMessageBox("Morrow Companion", "The companion's page could not start.\n\n<b>bind</b> & more");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "The companion's page could not start.\n\n<b>bind</b> & more\n");
  // It waited for the box, so the arguments are there already.
  EXPECT_EQ(tmp.Read("zenity.args"),
            "--error\n--no-markup\n--title=Morrow Companion\n"
            "--text=The companion's page could not start.\n\n<b>bind</b> & more\n");
}

TEST(MessageBox, WithoutADisplayOnlyStandardError) {
  TempDir tmp;
  fakeTool(tmp, "zenity");
  ScopedEnv env("PATH", tmp / "bin");
  // With neither display variable set, nothing is started, and only standard error carries the
  // text.
  env.Set("DISPLAY", std::nullopt);
  env.Set("WAYLAND_DISPLAY", std::nullopt);
  ::testing::internal::CaptureStderr();
  showMessageBox("Morrow Companion", "text");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "text\n");
  EXPECT_FALSE(tmp.Exists("zenity.args"));
  EXPECT_TRUE(hasStderr());
}

TEST(QuitSignals, EachIsAQuitRequestInsteadOfAnEnd) {
  // In a child process: the signals' handling is the whole process's.
  pid_t pid = fork();
  if (pid == 0) {
    // Static, so the lambda with no captures can still count.
    static std::atomic<int> quits{0};
    watchQuitSignals([] { ++quits; });
    // A thread made afterwards leaves them to the watcher too: were they not
    // blocked in it, the system could hand one to it and end the process.
    std::atomic<bool> done{false};
    std::thread other([&] {
      while (!done) std::this_thread::sleep_for(1ms);
    });
    int want = 0;
    // Each signal is sent twice, one after the other; a handler that worked only once would let
    // the second copy end the child. A step waits up to 500 × 2 ms; exit code 10+want names the
    // failing step, so 12 means the first SIGINT was not counted.
    for (int sig : {SIGTERM, SIGINT, SIGTERM, SIGINT}) {
      ::kill(::getpid(), sig);
      ++want;
      for (int i = 0; i < 500 && quits < want; ++i) std::this_thread::sleep_for(2ms);
      if (quits != want) _exit(10 + want);
    }
    done = true;
    other.join();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child ended by an unhandled signal did not exit, and its signal number is reported instead.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace morrow::platform
