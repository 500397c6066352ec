/*
 * A UDP socket on Linux whose blocking reads can be ended by Close from another thread. Listen
 * binds to a literal IPv4 or IPv6 address, records the port actually bound, and pairs the socket
 * with a non-blocking eventfd. ReadFrom and WriteTo bracket their work with Impl::enter and leave.
 * Close marks the socket closed and, when a call is in progress, writes the eventfd so a read
 * waiting in poll wakes; the last leave then closes both descriptors, so neither is closed under a
 * running call.
 */
#include "platform/udp_socket.h"

#include "platform/socket_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/text.h"
#include "platform/linux/unique_fd.h"

namespace morrow::platform {

using core::Error;
using core::Fail;
using core::Result;

// The socket and the eventfd that Close signals so a waiting read returns.
// Both stay open while a call uses them (users > 0), even after Close.
struct UdpSocket::Impl {
  std::mutex mu;  // guards closed, users and the descriptors' release
  bool closed = false;
  // Calls between enter and leave; while this is above zero, Close leaves the descriptors open.
  int users = 0;
  UniqueFd fd;
  UniqueFd wake;
  uint16_t port = 0;

  // Marks one call in progress and gives the descriptors, which stay open
  // until leave; false when the socket is closed.
  bool enter(int* sock, int* waker) {
    std::lock_guard lock(mu);
    if (closed) return false;
    ++users;
    *sock = fd.get();
    *waker = wake.get();
    return true;
  }
  void leave() {
    std::lock_guard lock(mu);
    --users;
    // The final leave after Close closes the descriptors that Close had to leave open.
    if (closed && users == 0) releaseLocked();
  }
  void releaseLocked() {
    fd.Reset();
    wake.Reset();
  }
};

UdpSocket::UdpSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::shared_ptr<UdpSocket>> UdpSocket::Listen(std::string_view host, uint16_t port) {
  const std::string h(host);
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  // Only a numeric address is accepted; no name lookup is done, so a name such as localhost fails
  // here.
  if (inet_pton(AF_INET, h.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    return Fail(core::Errorf("listen udp {}:{}: not an IP address", h, port));
  }
  UniqueFd fd(::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(Error::FromErrno(errno, "listen udp", core::JoinHostPort(h, port)));
  if (ss.ss_family == AF_INET6) {
    // With IPV6_V6ONLY off, an IPv6 socket bound to the wildcard address also receives IPv4
    // datagrams, whose senders appear in IPv4-mapped form.
    int off = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return Fail(Error::FromErrno(errno, "listen udp", core::JoinHostPort(h, port)));
  }
  // getsockname gives the port the system chose when port 0 was asked for, which port() then
  // reports.
  sockaddr_storage boundAddr{};
  socklen_t blen = sizeof boundAddr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&boundAddr), &blen);
  UdpEndpoint bound;
  store(bound.addr_, boundAddr);
  bound.len_ = blen;
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Fail(Error::FromErrno(errno, "eventfd"));
  auto impl = std::make_unique<Impl>();
  impl->fd = std::move(fd);
  impl->wake = std::move(wake);
  impl->port = bound.port();
  return std::shared_ptr<UdpSocket>(new UdpSocket(std::move(impl)));
}

UdpSocket::~UdpSocket() = default;

uint16_t UdpSocket::port() const { return impl_->port; }

void UdpSocket::Close() {
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return;
  impl_->closed = true;
  if (impl_->users == 0) {
    impl_->releaseLocked();
    return;
  }
  // Calls are still running: the write makes the eventfd readable, a read blocked in poll sees it
  // and stops, and its leave releases the descriptors.
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(impl_->wake.get(), &one, sizeof one);
}

Result<size_t> UdpSocket::ReadFrom(char* buf, size_t cap, UdpEndpoint* from) {
  int fd, wake;
  if (!impl_->enter(&fd, &wake)) return Fail(errClosed);
  // Starts as errClosed, so a read woken by Close returns that error without setting anything
  // else.
  Result<size_t> out = Fail(errClosed);
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      out = Fail(Error::FromErrno(errno, "read udp"));
      break;
    }
    if (fds[1].revents != 0) break;  // closed
    sockaddr_storage sender{};
    socklen_t len = sizeof sender;
    // MSG_DONTWAIT: another reader may have taken the datagram poll reported, and an empty socket
    // then loops back to poll, where Close can still wake it, instead of blocking in recvfrom.
    ssize_t n = ::recvfrom(fd, buf, cap, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sender), &len);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n < 0) {
      // An ICMP error from an earlier send surfaces here on Linux; it says
      // nothing about this socket, so the read goes on.
      if (errno == ECONNREFUSED) continue;
      out = Fail(Error::FromErrno(errno, "read udp"));
      break;
    }
    // from must point to an endpoint; len records how much of sender the kernel filled in.
    store(from->addr_, sender);
    from->len_ = len;
    out = static_cast<size_t>(n);
    break;
  }
  impl_->leave();
  return out;
}

Error UdpSocket::WriteTo(std::string_view data, const UdpEndpoint& to) {
  int fd, wake;
  if (!impl_->enter(&fd, &wake)) return errClosed;
  const sockaddr_storage dest = storage(to.addr_);
  // MSG_NOSIGNAL makes a failed send return an error instead of raising SIGPIPE.
  ssize_t n = ::sendto(fd, data.data(), data.size(), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&dest), to.len_);
  // errno is read straight after sendto, before leave takes the lock.
  Error err = n < 0 ? Error::FromErrno(errno, "write udp", to.String()) : Error();
  impl_->leave();
  return err;
}

}  // namespace morrow::platform
