#include "companion/launch.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/files.h"

extern char** environ;

namespace morrow::companion {

using core::Error;
using core::Fail;
using core::Result;

std::vector<std::string> launchPlan::command() const {
  std::vector<std::string> out{program};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

launchPlan planLaunch(const ConfigRecord&, const std::string& exe, std::vector<std::string> args) {
  return launchPlan{
      .program = exe,
      .args = std::move(args),
      .dir = core::dirName(exe),
      .env = {},
      .via = "directly",
  };
}

namespace {

// The environment for the child: the companion's, with the plan's entries
// replacing those of the same name.
std::vector<std::string> childEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& x : extra) replaced |= std::string_view(x).substr(0, x.find('=')) == name;
    if (!replaced) out.emplace_back(entry);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

}  // namespace

Result<std::unique_ptr<Process>> Process::Start(const launchPlan& plan) {
  std::vector<std::string> argv = plan.command();
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> env = childEnv(plan.env);
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, plan.dir.c_str());
  // Only the standard streams pass to the client: a descriptor some library
  // left inheritable (a socket, the single-instance lock file) would
  // otherwise stay open in the game after the companion has let it go.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // The client starts with default signal handling and nothing blocked,
  // whatever this process set for itself (an ignored SIGPIPE, masks of the
  // calling thread).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, plan.program.c_str(), &fa, &attr, cargv.data(), cenv.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return Fail(Error::FromErrno(rc, "exec", plan.program));
  return std::unique_ptr<Process>(new Process(pid));
}

Process::~Process() {
  if (!waited_) Wait();
}

Error Process::Wait() {
  if (waited_) return exitErr_;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  waited_ = true;
  if (r < 0) {
    exitErr_ = Error::FromErrno(errno, "wait");
  } else if (WIFEXITED(st)) {
    if (WEXITSTATUS(st) != 0) exitErr_ = Error::New(fmt::format("exit status {}", WEXITSTATUS(st)));
  } else if (WIFSIGNALED(st)) {
    std::string name = strsignal(WTERMSIG(st));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    exitErr_ = Error::New(fmt::format("signal: {}", name));
  }
  return exitErr_;
}

}  // namespace morrow::companion
