// The one spawner: posix_spawn, with the child's descriptors, signals and
// environment set up in the spawn itself (nothing runs in the child between
// fork and exec that could take a lock another thread holds).
#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <string_view>
#include <thread>

#include "core/text.h"
#include "platform/file.h"
#include "platform/linux/eintr.h"

extern char** environ;

namespace morrow::platform {

using core::Error;
using core::Result;

std::string findOnPath(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return {};
  const char* path = getenv("PATH");
  // An unset PATH searches what posix_spawnp then searches.
  std::string_view dirs = path ? path : "/bin:/usr/bin";
  while (true) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty element means the current folder, as for the shell.
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" +
                            std::string(name);
    if (isExecutable(candidate)) return candidate;
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

struct Process::Impl {
  pid_t pid = -1;
  bool waited = false;
  bool detached = false;
  Error exitErr;
};

namespace {

// The companion's environment, with the entries of `extra` replacing those
// of the same name.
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

// A null-terminated array of pointers into `strings`, as exec wants.
std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The exit error of a wait status.
Error exitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return core::Errorf("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return core::Errorf("signal: {}", core::LowerFirst(strsignal(WTERMSIG(status))));
  }
  return {};
}

}  // namespace

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Process>> Process::Start(const std::vector<std::string>& argv,
                                                const Options& options) {
  if (argv.empty()) return core::Fail(Error::New("no program"));
  std::vector<std::string> args = argv;
  std::vector<char*> cargv = cStrings(args);
  std::vector<std::string> env = childEnv(options.env);
  std::vector<char*> cenv = cStrings(env);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!options.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.dir.c_str());
  if (options.noInput) posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Only the standard streams pass to the child: a descriptor some library
  // left inheritable (a socket, the single-instance lock file) would
  // otherwise stay open in it after the companion has let it go.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // The child starts with default signal handling and nothing blocked,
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

  // posix_spawnp looks a bare name up on PATH and runs a path as it is.
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cargv[0], &fa, &attr, cargv.data(), cenv.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return core::Fail(Error::FromErrno(rc));
  auto impl = std::make_unique<Impl>();
  impl->pid = pid;
  return std::unique_ptr<Process>(new Process(std::move(impl)));
}

Process::~Process() {
  // Reaped so no zombie remains; the exit status no longer matters to anyone.
  if (!impl_->waited && !impl_->detached) (void)Wait();
}

int64_t Process::pid() const { return impl_->pid; }

Error Process::Wait() {
  if (impl_->waited) return impl_->exitErr;
  int status = 0;
  pid_t r = retryOnEintr([&] { return ::waitpid(impl_->pid, &status, 0); });
  impl_->waited = true;
  impl_->exitErr = r < 0 ? Error::FromErrno(errno, "wait") : exitError(status);
  return impl_->exitErr;
}

void Process::Detach() {
  if (impl_->waited || impl_->detached) return;
  impl_->detached = true;
  std::thread([pid = impl_->pid] {
    int status = 0;
    retryOnEintr([&] { return ::waitpid(pid, &status, 0); });
  }).detach();
}

}  // namespace morrow::platform
