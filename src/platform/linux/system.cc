// Small facts about the process and its surroundings.
#include <stdlib.h>
#include <sys/stat.h>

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

}  // namespace morrow::platform
