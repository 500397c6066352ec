#include "platform/linux/spawn.h"
#include "platform/platform.h"

namespace morrow::platform {

Error openLink(std::string_view link) {
  // Run directly: the link is one argument, never seen by a shell.
  auto pid = spawnProcess({"xdg-open", std::string(link)});
  if (!pid) return pid.error();
  // xdg-open may stay until the browser it starts ends; do not wait for it,
  // but reap it so it leaves no zombie behind.
  reapInBackground(*pid);
  return {};
}

}  // namespace morrow::platform
