/*
 * Starts a program found on PATH through posix_spawnp, with standard input opened on /dev/null and
 * the caller's environment, and collects its exit status. reapInBackground runs waitProcess on a
 * detached thread, so a child nobody waits for is still reaped.
 */
#include "platform/linux/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

extern char** environ;

namespace morrow::platform {

core::Result<pid_t> spawnProcess(const std::vector<std::string>& argv) {
  if (argv.empty()) return core::Fail(core::Error::New("start: no program"));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  // posix_spawnp reports failure in its return value rather than in errno, so rc is what FromErrno
  // is given.
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return core::Fail(core::Error::FromErrno(rc, "start", argv[0]));
  return pid;
}

int waitProcess(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void reapInBackground(pid_t pid) {
  std::thread([pid] { waitProcess(pid); }).detach();
}

}  // namespace morrow::platform
