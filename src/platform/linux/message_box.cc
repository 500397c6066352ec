// The error box: a terminal always gets the text; a desktop session also
// gets a dialog from zenity or kdialog when one is installed.
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "platform/linux/spawn.h"
#include "platform/platform.h"

namespace morrow::platform {
namespace {

bool haveDisplay() {
  for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (const char* v = getenv(var); v && *v) return true;
  }
  return false;
}

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void showMessageBox(std::string_view title, std::string_view text) {
  if (hasStderr()) writeAll(2, std::string(text) + "\n");
  if (!haveDisplay()) return;
  const std::string t(title), body(text);
  // --no-markup: the text is shown as it is, whatever characters an error
  // message happens to hold.
  const std::vector<std::vector<std::string>> tools = {
      {"zenity", "--error", "--no-markup", "--title=" + t, "--text=" + body},
      {"kdialog", "--title", t, "--error", body},
  };
  for (const auto& argv : tools) {
    auto pid = spawnProcess(argv);
    if (!pid) continue;  // not installed: try the next
    waitProcess(*pid);
    return;
  }
}

}  // namespace morrow::platform
