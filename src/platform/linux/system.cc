// Small facts about the process and its surroundings.
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/platform.h"

namespace morrow::platform {

std::string_view platformName() { return "linux"; }

std::string configBase() {
  if (const char* xdg = getenv("XDG_CONFIG_HOME"); xdg && *xdg) return xdg;
  if (const char* home = getenv("HOME"); home && *home) return std::string(home) + "/.config";
  return {};
}

void ignoreBrokenPipes() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

std::string hostName() {
  char host[HOST_NAME_MAX + 1] = {0};
  if (gethostname(host, sizeof host - 1) != 0) return {};
  return host;
}

}  // namespace morrow::platform
