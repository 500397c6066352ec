// Small facts about the process and its surroundings.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"

namespace morrow::platform {

std::string_view platformName() { return "linux"; }

std::string configBase() {
  if (const char* xdg = getenv("XDG_CONFIG_HOME"); xdg && *xdg) return xdg;
  if (const char* home = getenv("HOME"); home && *home) return std::string(home) + "/.config";
  return {};
}

bool hasStderr() {
  struct stat st;
  return fstat(2, &st) == 0;
}

void writeStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(2, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::string hostName() {
  char host[HOST_NAME_MAX + 1] = {0};
  if (gethostname(host, sizeof host - 1) != 0) return {};
  return host;
}

}  // namespace morrow::platform
