// The far end of a UDP exchange in a test: a plain socket connected to a
// port on 127.0.0.1, as a game client's would be.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace morrow::testsupport {

class UdpPeer {
 public:
  explicit UdpPeer(uint16_t port);
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  // The port this end was given.
  uint16_t localPort() const;
  // Sends one datagram (a test failure when it does not go out whole).
  void Send(std::string_view datagram);
  // The next datagram, or "" when none comes within `wait`.
  std::string Receive(std::chrono::milliseconds wait = std::chrono::seconds(2));

 private:
  int fd_ = -1;
};

}  // namespace morrow::testsupport
