// UDP sockets over Winsock. A blocked read waits on two events, the
// socket's and the one Close sets, so Close ends it without closing the
// socket under it.
#include "platform/udp_socket.h"

#include "platform/socket_address.h"

#include "platform/windows/winsock.h"
// After winsock2.h, which must come before windows.h.
#include "platform/windows/win.h"

#include <mstcpip.h>

// Winsock's switch for the "port unreachable" report on UDP reads, by its
// documented code where the headers lack it.
#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

#include <cstring>
#include <mutex>

#include "core/text.h"

namespace morrow::platform {

using core::Error;
using core::Fail;
using core::Result;

void startWinsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

namespace {

Error socketError(std::string_view op, std::string_view where = {}) {
  return winError(static_cast<DWORD>(::WSAGetLastError()), op, where);
}

}  // namespace

// The socket, the event its reads signal, and the event Close sets. All
// stay open while a call uses them (users > 0), even after Close.
struct UdpSocket::Impl {
  std::mutex mu;  // guards closed, users and the release
  bool closed = false;
  int users = 0;
  SOCKET sock = INVALID_SOCKET;
  WSAEVENT readable = WSA_INVALID_EVENT;
  UniqueHandle wake;
  uint16_t port = 0;

  ~Impl() { releaseLocked(); }
  bool enter() {
    std::lock_guard lock(mu);
    if (closed) return false;
    ++users;
    return true;
  }
  void leave() {
    std::lock_guard lock(mu);
    --users;
    if (closed && users == 0) releaseLocked();
  }
  void releaseLocked() {
    if (sock != INVALID_SOCKET) ::closesocket(sock);
    sock = INVALID_SOCKET;
    if (readable != WSA_INVALID_EVENT) ::WSACloseEvent(readable);
    readable = WSA_INVALID_EVENT;
    wake.Reset();
  }
};

UdpSocket::UdpSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::shared_ptr<UdpSocket>> UdpSocket::Listen(std::string_view host, uint16_t port) {
  startWinsock();
  const std::string h(host);
  const std::string where = core::JoinHostPort(h, port);
  sockaddr_storage ss{};
  int len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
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
  auto impl = std::make_unique<Impl>();
  // Not inheritable: no child process holds the port.
  impl->sock = ::WSASocketW(ss.ss_family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (impl->sock == INVALID_SOCKET) return Fail(socketError("listen udp", where));
  if (ss.ss_family == AF_INET6) {
    DWORD off = 0;
    ::setsockopt(impl->sock, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off);
  }
  // An ICMP "port unreachable" for an earlier send would otherwise fail the
  // next read; it says nothing about this socket.
  BOOL no = FALSE;
  DWORD got = 0;
  ::WSAIoctl(impl->sock, SIO_UDP_CONNRESET, &no, sizeof no, nullptr, 0, &got, nullptr, nullptr);
  if (::bind(impl->sock, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return Fail(socketError("listen udp", where));
  }
  sockaddr_storage boundAddr{};
  int blen = sizeof boundAddr;
  ::getsockname(impl->sock, reinterpret_cast<sockaddr*>(&boundAddr), &blen);
  UdpEndpoint bound;
  store(bound.addr_, boundAddr);
  bound.len_ = static_cast<uint32_t>(blen);
  impl->readable = ::WSACreateEvent();
  impl->wake.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (impl->readable == WSA_INVALID_EVENT || !impl->wake ||
      ::WSAEventSelect(impl->sock, impl->readable, FD_READ) != 0) {
    return Fail(socketError("listen udp", where));
  }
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
  ::SetEvent(impl_->wake.get());
}

Result<size_t> UdpSocket::ReadFrom(char* buf, size_t cap, UdpEndpoint* from) {
  if (!impl_->enter()) return Fail(errClosed);
  Result<size_t> out = Fail(errClosed);
  const int want = cap > (1u << 30) ? (1 << 30) : static_cast<int>(cap);
  for (;;) {
    // The socket is non-blocking since WSAEventSelect: try first, then wait.
    sockaddr_storage sender{};
    int len = sizeof sender;
    const int n = ::recvfrom(impl_->sock, buf, want, 0, reinterpret_cast<sockaddr*>(&sender), &len);
    if (n >= 0) {
      store(from->addr_, sender);
      from->len_ = static_cast<uint32_t>(len);
      out = static_cast<size_t>(n);
      break;
    }
    const int e = ::WSAGetLastError();
    // A datagram longer than the buffer: its first `cap` bytes, as on Linux.
    if (e == WSAEMSGSIZE) {
      store(from->addr_, sender);
      from->len_ = static_cast<uint32_t>(len);
      out = cap;
      break;
    }
    if (e == WSAECONNRESET) continue;
    if (e != WSAEWOULDBLOCK) {
      out = Fail(socketError("read udp"));
      break;
    }
    HANDLE events[2] = {impl_->readable, impl_->wake.get()};
    const DWORD r = ::WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (r == WAIT_OBJECT_0 + 1) break;  // closed
    if (r != WAIT_OBJECT_0) {
      out = Fail(winError(::GetLastError(), "read udp"));
      break;
    }
    ::WSAResetEvent(impl_->readable);
  }
  impl_->leave();
  return out;
}

Error UdpSocket::WriteTo(std::string_view data, const UdpEndpoint& to) {
  if (!impl_->enter()) return errClosed;
  const sockaddr_storage dest = storage(to.addr_);
  const int n = ::sendto(impl_->sock, data.data(), static_cast<int>(data.size()), 0,
                         reinterpret_cast<const sockaddr*>(&dest), static_cast<int>(to.len_));
  Error err = n < 0 ? socketError("write udp", to.String()) : Error();
  impl_->leave();
  return err;
}

}  // namespace morrow::platform
