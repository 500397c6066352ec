// A UDP socket whose blocked read can be ended from another thread.
//
// Closing a descriptor does not wake a thread blocked reading it, and the
// number may be reused at once by another open; so Close only marks the
// socket closed and wakes the readers, and the descriptor itself is
// released as soon as no call is using it.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "tether/server.h"

namespace morrow::launcher {

// A datagram's sender or receiver.
struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;

  // The address and port, an IPv4 address carried in IPv6 form
  // (::ffff:a.b.c.d) given as plain IPv4.
  tether::Peer peer() const;
};

// The error of a read or write on a closed socket.
inline const core::Error errClosed = core::Error::Sentinel("use of closed network connection");

class UdpSocket {
 public:
  // Binds a new socket to host (an IPv4 or IPv6 literal) and port; port 0
  // lets the system choose. An IPv6 socket also takes IPv4 datagrams when
  // bound to an address that allows them (::ffff:127.0.0.1).
  static core::Result<std::shared_ptr<UdpSocket>> Listen(std::string_view host, uint16_t port);

  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // The bound port.
  uint16_t port() const { return port_; }

  // Waits for one datagram, stores at most `cap` bytes of it in buf and its
  // sender in *from, and returns its length. Fails with errClosed once Close
  // has been called (also when it is called during the wait).
  core::Result<size_t> ReadFrom(char* buf, size_t cap, Endpoint* from);

  // Sends one datagram; errClosed after Close.
  core::Error WriteTo(std::string_view data, const Endpoint& to);

  // Ends every pending and later read and write; thread-safe and idempotent.
  // The descriptor is released at once, or when the last call in progress
  // returns.
  void Close();

 private:
  UdpSocket(int fd, int wake, uint16_t port) : fd_(fd), wake_(wake), port_(port) {}
  // Marks one call in progress and gives the descriptors, which stay open
  // until leave; false when the socket is closed.
  bool enter(int* fd, int* wake);
  void leave();
  void releaseLocked();

  std::mutex mu_;  // guards closed_, users_ and the descriptors' release
  bool closed_ = false;
  int users_ = 0;
  int fd_;
  int wake_;  // an eventfd that Close signals so a waiting read returns
  const uint16_t port_;
};

}  // namespace morrow::launcher
