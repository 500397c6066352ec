// The one spawner, with sh as the child: what the child gets (arguments,
// folder, environment, descriptors, signals, input) and what Wait reports.
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace morrow::platform {
namespace {

using core::Error;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// Runs a shell script with `args` after it ($1, $2, ...) and waits for it.
Error runScript(const std::string& script, std::vector<std::string> args = {},
                const Process::Options& options = {}) {
  // "sh" becomes $0, so the script sees the extra arguments as $1, $2 and so on. Wait returns an
  // empty Error on exit 0.
  std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto p = Process::Start(argv, options);
  if (!p) return p.error();
  return (*p)->Wait();
}

TEST(Process, WaitReportsHowTheChildEnded) {
  struct Case {
    std::string script, want;
  } cases[] = {
      {"exit 0", ""},
      {"exit 3", "exit status 3"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
  };
  for (const auto& c : cases) {
    auto p = Process::Start({"/bin/sh", "-c", c.script}, {});
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ((*p)->Wait().Text(), c.want) << c.script;
    // A second Wait returns the same result, so the first one keeps how the child ended.
    EXPECT_EQ((*p)->Wait().Text(), c.want) << "a second Wait: " << c.script;
  }
}

TEST(Process, TheChildGetsItsArgumentsFolderAndEnvironment) {
  TempDir tmp;
  tmp.Write("work/.keep", "");
  ScopedEnv env("MORROW_OUTER", "outer");
  env.Set("MORROW_KEPT", "kept");
  // The text holds a command substitution, quotes and a glob. If any step ran it through a shell,
  // "pwned" would be created; the script must receive it exactly.
  const std::string odd = "$(touch " + (tmp / "pwned") + ") 'x' * \"y\"";
  const std::string out = tmp / "out";
  Error err = runScript(
      R"(exec > "$1"; echo "$2"; pwd; echo "$MORROW_OUTER $MORROW_KEPT $MORROW_NEW")",
      {out, odd},
      {.dir = tmp / "work", .env = {"MORROW_OUTER=inner", "MORROW_NEW=new"}});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(tmp.Read("out"), odd + "\n" + (tmp / "work") + "\ninner kept new\n");
  EXPECT_FALSE(tmp.Exists("pwned"));
}

TEST(Process, PidIsTheChilds) {
  TempDir tmp;
  auto p = Process::Start({"/bin/sh", "-c", "echo $$ > \"$1\"", "sh", tmp / "pid"}, {});
  ASSERT_TRUE(p);
  ASSERT_FALSE((*p)->Wait());
  EXPECT_EQ(tmp.Read("pid"), std::to_string((*p)->pid()) + "\n");
}

TEST(Process, OnlyTheStandardStreamsPassToTheChild) {
  TempDir tmp;
  // A descriptor this process left inheritable (no close-on-exec).
  int leaky = ::open((tmp / "leaky").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(leaky, 3);
  Error err = runScript(
      R"(for fd in 0 1 2 "$2"; do [ -e /proc/$$/fd/$fd ] && echo "$fd open" || echo "$fd closed"; done > "$1")",
      {tmp / "fds", std::to_string(leaky)});
  ::close(leaky);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(tmp.Read("fds"),
            "0 open\n1 open\n2 open\n" + std::to_string(leaky) + " closed\n");
}

TEST(Process, TheChildStartsWithDefaultSignalsAndNothingBlocked) {
  // Ignored and blocked here; the child still dies of them.
  struct sigaction ignore = {}, oldUsr1 = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGUSR1, &ignore, &oldUsr1);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &block, &oldMask);
  // SIGUSR1 is ignored and SIGUSR2 blocked here. The child kills itself with each one, and this
  // only ends the child if Start reset both.
  Error usr1 = runScript("kill -USR1 $$; exit 0");
  Error usr2 = runScript("kill -USR2 $$; exit 0");
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGUSR1, &oldUsr1, nullptr);
  EXPECT_EQ(usr1.Text(), "signal: user defined signal 1");
  EXPECT_EQ(usr2.Text(), "signal: user defined signal 2");
}

TEST(Process, NoInputReadsTheNullDevice) {
  TempDir tmp;
  // noInput gives the child /dev/null as standard input; the script reads where descriptor 0
  // points.
  Error err = runScript(R"(readlink /proc/$$/fd/0 > "$1")", {tmp / "in"}, {.noInput = true});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(tmp.Read("in"), "/dev/null\n");
}

TEST(Process, ANameIsLookedUpOnPathAndFailuresAreTheSystemsReason) {
  TempDir tmp;
  tmp.Write("bin/tool", "#!/bin/sh\necho \"$1\" > \"$2\"\n");
  ASSERT_EQ(chmod((tmp / "bin/tool").c_str(), 0755), 0);
  tmp.Write("plain", "#!/bin/sh\n");  // not executable
  // PATH holds only tmp/bin, so "tool" is found there and "missing-tool" is found nowhere.
  ScopedEnv env("PATH", tmp / "bin");

  auto p = Process::Start({"tool", "found", tmp / "out"}, {});
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_FALSE((*p)->Wait());
  EXPECT_EQ(tmp.Read("out"), "found\n");

  struct Case {
    std::vector<std::string> argv;
    std::string want;
  } cases[] = {
      {{"missing-tool"}, "no such file or directory"},
      {{tmp / "bin/none"}, "no such file or directory"},
      {{tmp / "plain"}, "permission denied"},
      {{}, "no program"},
  };
  for (const auto& c : cases) {
    auto failed = Process::Start(c.argv, {});
    ASSERT_FALSE(failed) << c.want;
    EXPECT_EQ(failed.error().Text(), c.want);
  }
  EXPECT_TRUE(Process::Start({"missing-tool"}, {}).error().Is(core::ErrNotExist));
}

}  // namespace
}  // namespace morrow::platform
