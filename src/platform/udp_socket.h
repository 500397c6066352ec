// A UDP socket whose blocked read can be ended from another thread.
//
// Closing a socket does not wake a thread blocked reading it, and its number
// may be reused at once by another open; so Close only marks the socket
// closed and wakes the readers, and the system's socket itself is released
// as soon as no call is using it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace morrow::platform {

// A datagram's sender or receiver, its address held as the system gives it.
class UdpEndpoint {
 public:
  // No address: a write to it fails.
  UdpEndpoint() = default;

  // The address as text ("127.0.0.1", "::1"), an IPv4 address carried in
  // IPv6 form (::ffff:a.b.c.d) given as plain IPv4; "" when there is none.
  std::string address() const;
  uint16_t port() const;
  // address():port(), an IPv6 address in brackets ("[::1]:5000").
  std::string String() const;

 private:
  friend class UdpSocket;
  friend bool sentByThisUser(const UdpEndpoint& sender);
  // Room for any socket address of the system, as its bytes.
  std::array<std::byte, 128> addr_{};
  uint32_t len_ = 0;
};

// Whether the UDP socket that a datagram came from, `sender` on this
// machine, belongs to the user this process runs as. Any local process may
// send to a loopback port; this tells the user's own programs from the
// rest. False when no socket is bound there (any more), when any socket
// that could have sent from there belongs to another user, and when the
// system's table of sockets cannot be read: the answer is only ever true
// for certain. The lookup reads a bounded part of that table.
// Linux: the owner uid in /proc/net/udp and /proc/net/udp6.
bool sentByThisUser(const UdpEndpoint& sender);

// The error of a read or write on a closed socket.
inline const core::Error errClosed = core::Error::Sentinel("use of closed network connection");

class UdpSocket {
 public:
  // Binds a new socket to host (an IPv4 or IPv6 literal) and port; port 0
  // lets the system choose. An IPv6 socket also takes IPv4 datagrams when
  // bound to an address that allows them (::ffff:127.0.0.1). Errors read
  // "listen udp <host>:<port>: <reason>".
  static core::Result<std::shared_ptr<UdpSocket>> Listen(std::string_view host, uint16_t port);

  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // The bound port.
  uint16_t port() const;

  // Waits for one datagram, stores at most `cap` bytes of it in buf and its
  // sender in *from, and returns its length. Fails with errClosed once Close
  // has been called (also when it is called during the wait).
  core::Result<size_t> ReadFrom(char* buf, size_t cap, UdpEndpoint* from);

  // Sends one datagram; errClosed after Close.
  core::Error WriteTo(std::string_view data, const UdpEndpoint& to);

  // Ends every pending and later read and write; thread-safe and idempotent.
  // The socket is released at once, or when the last call in progress
  // returns.
  void Close();

 private:
  struct Impl;
  explicit UdpSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace morrow::platform
