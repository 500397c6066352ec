/*
 * A UDP socket whose blocking read can be interrupted. Each read polls both the socket and an
 * eventfd, and Close signals the eventfd rather than closing descriptors under a running call.
 * ReadFrom and WriteTo bracket their work with enter and leave, which count calls in progress
 * under the mutex. The descriptors are released by Close when no call is running, otherwise by the
 * last leave after Close, or by the destructor. Listen binds the socket, records the port actually
 * bound and creates the eventfd.
 */
#include "launcher/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace morrow::launcher {

using core::Error;
using core::Fail;
using core::Result;

// The text is written into a zeroed buffer. A family other than IPv4 or IPv6 gives a default Peer.
tether::Peer Endpoint::peer() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    return {text, ntohs(a->sin_port)};
  }
  if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    }
    return {text, ntohs(a->sin6_port)};
  }
  return {};
}

Result<std::shared_ptr<UdpSocket>> UdpSocket::Listen(std::string_view host, uint16_t port) {
  const std::string h(host);
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  // The literal is tried as IPv4 first, then as IPv6; host names are not resolved and fail with
  // "not an IP address".
  if (inet_pton(AF_INET, h.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    return Fail(Error::New(fmt::format("listen udp {}:{}: not an IP address", h, port)));
  }
  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::FromErrno(errno, "listen udp", tether::Peer{h, port}.String()));
  if (ss.ss_family == AF_INET6) {
    // Clearing IPV6_V6ONLY lets the IPv6 socket also receive IPv4-mapped datagrams.
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(Error::FromErrno(e, "listen udp", tether::Peer{h, port}.String()));
  }
  // getsockname yields the port actually bound, which is the system's choice when port was 0.
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  Endpoint ep{bound, blen};
  // Nonblocking, so Close's write never waits.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    return Fail(Error::FromErrno(e, "eventfd"));
  }
  // Plain new because the constructor is private and out of make_shared's reach.
  return std::shared_ptr<UdpSocket>(new UdpSocket(fd, wake, ep.peer().port));
}

UdpSocket::~UdpSocket() {
  std::lock_guard lock(mu_);
  closed_ = true;
  releaseLocked();
}

bool UdpSocket::enter(int* fd, int* wake) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++users_;
  *fd = fd_;
  *wake = wake_;
  return true;
}

void UdpSocket::leave() {
  std::lock_guard lock(mu_);
  --users_;
  // After Close, the leave that brings the count to zero releases the descriptors.
  if (closed_ && users_ == 0) releaseLocked();
}

void UdpSocket::releaseLocked() {
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
  fd_ = wake_ = -1;
}

void UdpSocket::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  if (users_ == 0) {
    releaseLocked();
    return;
  }
  // Readers are blocked in poll on wake_. Writing 1 makes the eventfd readable and wakes them all,
  // and since it is never read it stays readable for any later poll.
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
}

Result<size_t> UdpSocket::ReadFrom(char* buf, size_t cap, Endpoint* from) {
  int fd, wake;
  if (!enter(&fd, &wake)) return Fail(errClosed);
  // Starts as errClosed so that the wake-up break returns it.
  Result<size_t> out = Fail(errClosed);
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      out = Fail(Error::FromErrno(errno, "read udp"));
      break;
    }
    // Checked before the socket, so a Close wins even when a datagram is also waiting.
    if (fds[1].revents != 0) break;  // closed
    // recvfrom overwrites len, so it is reset to the full buffer size before each call.
    from->len = sizeof from->addr;
    // MSG_DONTWAIT, because another reader may already have taken the datagram poll reported;
    // EAGAIN then loops back to poll.
    ssize_t n = ::recvfrom(fd, buf, cap, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from->addr),
                           &from->len);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n < 0) {
      // An ICMP error from an earlier send surfaces here on Linux; it says
      // nothing about this socket, so the read goes on.
      if (errno == ECONNREFUSED) continue;
      out = Fail(Error::FromErrno(errno, "read udp"));
      break;
    }
    // A datagram longer than cap is cut to cap bytes and its rest is lost.
    out = static_cast<size_t>(n);
    break;
  }
  leave();
  return out;
}

Error UdpSocket::WriteTo(std::string_view data, const Endpoint& to) {
  int fd, wake;
  if (!enter(&fd, &wake)) return errClosed;
  // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE.
  ssize_t n = ::sendto(fd, data.data(), data.size(), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&to.addr), to.len);
  // errno is read before leave, whose lock and possible close could change it.
  Error err = n < 0 ? Error::FromErrno(errno, "write udp", to.peer().String()) : Error();
  leave();
  return err;
}

}  // namespace morrow::launcher
