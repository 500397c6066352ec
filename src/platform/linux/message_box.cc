// The error box: a terminal always gets the text; a desktop session also
// gets a dialog from zenity or kdialog when one is installed.
#include <stdlib.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/process.h"

namespace morrow::platform {
namespace {

bool haveDisplay() {
  for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (const char* v = getenv(var); v && *v) return true;
  }
  return false;
}

}  // namespace

void showMessageBox(std::string_view title, std::string_view text) {
  if (hasStderr()) {
    writeStderr(std::string(text) + "\n");
    // On the terminal by the time the box shows (unless nobody reads it).
    (void)flushStderr(std::chrono::seconds(1));
  }
  if (!haveDisplay()) return;
  const std::string t(title), body(text);
  // --no-markup: the text is shown as it is, whatever characters an error
  // message happens to hold.
  const std::vector<std::vector<std::string>> tools = {
      {"zenity", "--error", "--no-markup", "--title=" + t, "--text=" + body},
      {"kdialog", "--title", t, "--error", body},
  };
  for (const auto& argv : tools) {
    auto p = Process::Start(argv, {.noInput = true});
    if (!p) continue;  // not installed: try the next
    (void)(*p)->Wait();
    return;
  }
}

}  // namespace morrow::platform
