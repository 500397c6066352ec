#include "platform/platform.h"
#include "platform/windows/win.h"

#include <shellapi.h>

namespace morrow::platform {

Error openLink(std::string_view link) {
  // The shell's "open" verb hands the address to the player's default
  // browser; nothing waits for it.
  const auto rc = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", widen(link).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // Success is any value above 32; the reason of a failure is the thread's
  // last error.
  if (rc > 32) return {};
  return winError(::GetLastError(), "shell open");
}

}  // namespace morrow::platform
