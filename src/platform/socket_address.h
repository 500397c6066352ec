// The socket address inside a UdpEndpoint. Linux's sockets and Winsock share
// these structures and calls, so both systems' units use this one header.
#pragma once

#ifdef _WIN32
#include "platform/windows/winsock.h"
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <array>
#include <cstddef>
#include <cstring>

namespace morrow::platform {

static_assert(sizeof(sockaddr_storage) <= sizeof(std::array<std::byte, 128>));

// The endpoint's bytes are copied in and out rather than aliased, so the
// opaque array never has to be a sockaddr itself.
inline sockaddr_storage storage(const std::array<std::byte, 128>& raw) {
  sockaddr_storage ss;
  std::memcpy(&ss, raw.data(), sizeof ss);
  return ss;
}

inline void store(std::array<std::byte, 128>& raw, const sockaddr_storage& ss) {
  std::memcpy(raw.data(), &ss, sizeof ss);
}

}  // namespace morrow::platform
