/*
 * Clears the inherit flag on a native socket handle, so processes started later get no copy of it;
 * a failure returns the Windows error.
 */
#include "platform/inherit.h"

#include <winsock2.h>

#include "platform/windows/win.h"

namespace morrow::platform {

core::Error keepFromChildren(int64_t nativeSocket) {
  // Mask HANDLE_FLAG_INHERIT with value 0 clears only that flag and leaves the handle's other
  // flags as they were.
  if (!::SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(nativeSocket)),
                              HANDLE_FLAG_INHERIT, 0)) {
    return winError(::GetLastError(), "set handle information");
  }
  return {};
}

}  // namespace morrow::platform
