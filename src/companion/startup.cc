#include "companion/startup.h"

#include <chrono>

#include <fmt/format.h>

#include "core/files.h"
#include "core/text.h"
#include "platform/platform.h"

namespace morrow::companion {

void showStartupError(std::string_view message, const core::Error& err) {
  platform::showMessageBox("Morrow Companion", fmt::format("{}.\n\n{}", message, err.Text()));
}

int64_t nowUnix() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string newPageKey() { return core::Hex(core::RandomBytes(24)); }

std::string pageAddress(std::string_view host, std::string_view key) {
  return fmt::format("http://{}/?k={}", host, key);
}

core::Error setUpLog(core::Logger& log, const std::string& dir) {
  log.AddStderrIfPresent();
  return log.AddFile(core::joinPath(dir, "companion.log"));
}

}  // namespace morrow::companion
