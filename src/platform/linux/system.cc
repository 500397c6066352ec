// Small facts about the process and its surroundings.
#include <errno.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "platform/platform.h"

namespace morrow::platform {

std::string_view platformName() { return "linux"; }

namespace {

// An environment variable that holds an absolute path, else "".
std::string absoluteEnv(const char* name) {
  const char* v = getenv(name);
  // A relative or empty value counts as unset, so callers fall back to the next source instead of
  // building paths against the current directory.
  return v && v[0] == '/' ? v : "";
}

}  // namespace

std::optional<std::string> environmentValue(std::string_view name) {
  const char* v = getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string homeDir() {
  if (std::string home = absoluteEnv("HOME"); !home.empty()) return home;
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no size; 16384 bytes is then the start. The buffer
  // doubles on each ERANGE until it reaches 1 << 20 (1 MiB), after which a further ERANGE stands
  // and the result is empty.
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  int rc;
  while ((rc = getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1 << 20)) {
    buf.resize(buf.size() * 2);
  }
  // A missing entry, an entry without a home field, or a relative home gives the same empty answer
  // as having no home at all.
  if (rc != 0 || !found || !found->pw_dir || found->pw_dir[0] != '/') return {};
  return found->pw_dir;
}

std::string dataBase() {
  if (std::string base = absoluteEnv("XDG_DATA_HOME"); !base.empty()) return base;
  std::string home = homeDir();
  return home.empty() ? std::string() : home + "/.local/share";
}

std::string configBase() {
  // Unlike dataBase, any non-empty value is taken here, relative or not, and HOME is read directly
  // rather than through homeDir.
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
  // One byte is held back and the buffer starts zeroed, so the name still ends in a NUL if
  // gethostname truncates it without one.
  if (gethostname(host, sizeof host - 1) != 0) return {};
  return host;
}

}  // namespace morrow::platform
