// A UdpEndpoint's address and port, read the same way on both systems.
#include "platform/socket_address.h"
#include "platform/udp_socket.h"

#include "core/text.h"

namespace morrow::platform {

// The stored bytes are copied out before any cast. A family other than IPv4 or IPv6, including the
// zero family of a default endpoint, leaves text all zeros and returns an empty string.
std::string UdpEndpoint::address() const {
  const sockaddr_storage addr = storage(addr_);
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      // A mapped address ::ffff:a.b.c.d keeps its IPv4 part in the last 4 of its 16 bytes, so
      // printing from byte 12 as IPv4 gives a.b.c.d.
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    }
  }
  return text;
}

uint16_t UdpEndpoint::port() const {
  const sockaddr_storage addr = storage(addr_);
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  }
  // An endpoint of neither family, a default one included, has port 0.
  return 0;
}

std::string UdpEndpoint::String() const { return core::JoinHostPort(address(), port()); }

}  // namespace morrow::platform
