// Winsock for the platform layer's sockets: started once per process.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

namespace morrow::platform {

// Starts Winsock 2.2 the first time it is called; later calls do nothing.
void startWinsock();

}  // namespace morrow::platform
