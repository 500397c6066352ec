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

// The same far end, but a socket of another user: it lives in a child
// process that has become the unprivileged user 65534 ("nobody"), and this
// object tells it what to send and asks what it received. Only a process
// running as root can make one; available() says whether it could.
class OtherUserUdpPeer {
 public:
  explicit OtherUserUdpPeer(uint16_t port);
  // Ends the child, which closes its socket.
  ~OtherUserUdpPeer();
  OtherUserUdpPeer(const OtherUserUdpPeer&) = delete;
  OtherUserUdpPeer& operator=(const OtherUserUdpPeer&) = delete;

  bool available() const { return available_; }
  uint16_t localPort();
  void Send(std::string_view datagram);
  std::string Receive(std::chrono::milliseconds wait = std::chrono::seconds(2));

 private:
  int control_ = -1;  // a stream to the child
  int pid_ = -1;
  bool available_ = false;
};

}  // namespace morrow::testsupport
