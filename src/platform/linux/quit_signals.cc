// SIGINT and SIGTERM as quit requests. Blocking them and taking them with
// sigwait on one thread, rather than in a handler, lets `quit` do ordinary
// work (take locks, wake waiters), which a handler may not.
#include <pthread.h>
#include <signal.h>

#include <thread>

#include "platform/platform.h"

namespace morrow::platform {

void watchQuitSignals(std::function<void()> quit) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Detached: it waits for as long as the process lives and ends with it.
  std::thread([set, quit = std::move(quit)] {
    int sig = 0;
    while (sigwait(&set, &sig) == 0) quit();
  }).detach();
}

}  // namespace morrow::platform
