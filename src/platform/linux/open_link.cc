#include "platform/platform.h"
#include "platform/process.h"

namespace morrow::platform {

Error openLink(std::string_view link) {
  // Run directly: the link is one argument, never seen by a shell.
  auto p = Process::Start({"xdg-open", std::string(link)}, {.noInput = true});
  if (!p) return core::Errorf("start xdg-open: {}", p.error());
  // xdg-open may stay until the browser it starts ends; do not wait for it,
  // but have it reaped so it leaves no zombie behind.
  (*p)->Detach();
  return {};
}

}  // namespace morrow::platform
