// Keeping the program's own sockets from the programs it starts.
//
// The spawner (process.h) hands a child only the standard streams whatever
// else is open; a socket that is also marked here stays out of any child
// started in another way (a library's, or a later spawner's) as well, so a
// helper that outlives the companion never holds its ports.
#pragma once

#include <cstdint>

#include "core/error.h"

namespace morrow::platform {

// Marks a socket, given as its native handle (a descriptor on Linux, a
// SOCKET on Windows), as not inherited by programs started later.
// Linux: FD_CLOEXEC. Fails with the system's error.
core::Error keepFromChildren(int64_t nativeSocket);

}  // namespace morrow::platform
