#include "support/udp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace morrow::testsupport {

UdpPeer::UdpPeer(uint16_t port) {
  // SOCK_CLOEXEC closes this socket in any program this process execs.
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connecting fixes the far address, so Send and Receive need none, and it gives the socket an
  // ephemeral local port.
  EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
}

UdpPeer::~UdpPeer() { ::close(fd_); }

uint16_t UdpPeer::localPort() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  // After connect, getsockname reports the port the kernel chose.
  return ntohs(a.sin_port);
}

void UdpPeer::Send(std::string_view datagram) {
  EXPECT_EQ(::send(fd_, datagram.data(), datagram.size(), 0), ssize_t(datagram.size()));
}

std::string UdpPeer::Receive(std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  // A timeout (0) or a poll error (-1) both give "".
  if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return {};
  // 65536 bytes is more than any UDP payload, so one recv takes a whole datagram.
  std::string buf(65536, '\0');
  ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
  buf.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return buf;
}

// ---- OtherUserUdpPeer ----
//
// The child answers commands on a stream, one at a time, until the stream
// closes: 'P' gives its port (2 bytes), 'S' + length (4 bytes) + bytes
// sends a datagram and answers one byte, 'R' + milliseconds (4 bytes)
// answers the next datagram as length (4 bytes) + bytes, length 0 for none.
// It makes no allocation after the fork: its buffer is made before.

namespace {

constexpr uid_t kNobody = 65534;

// Loops over short reads; returns false on end of stream (0) or an error, which is how each side
// notices the other has gone.
bool readAll(int fd, void* p, size_t n) {
  auto* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t got = ::read(fd, c, n);
    if (got <= 0) return false;
    c += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool writeAll(int fd, const void* p, size_t n) {
  const auto* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t put = ::write(fd, c, n);
    if (put <= 0) return false;
    c += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

// Groups, then gid, then uid are dropped, because once the uid is no longer root the process could
// not change the other two. The ok byte is written on failure too, so the parent's read does not
// block, and _exit skips this copy's inherited exit handlers.
[[noreturn]] void childServe(int control, uint16_t port, char* buf, size_t cap) {
  char ok = 0;
  int sock = -1;
  if (::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
      ::setresuid(kNobody, kNobody, kNobody) == 0) {
    sock = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok = sock >= 0 && ::connect(sock, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  if (!writeAll(control, &ok, 1) || !ok) ::_exit(0);
  // Ends when the stream closes, a read falls short, or an unknown command arrives.
  for (char cmd; readAll(control, &cmd, 1);) {
    uint32_t n = 0;
    if (cmd == 'P') {
      sockaddr_in a{};
      socklen_t len = sizeof a;
      ::getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len);
      uint16_t p = ntohs(a.sin_port);
      if (!writeAll(control, &p, 2)) break;
    } else if (cmd == 'S') {
      // A length above cap ends the child rather than overrunning the preallocated buffer.
      if (!readAll(control, &n, 4) || n > cap || !readAll(control, buf, n)) break;
      char sent = ::send(sock, buf, n, 0) == ssize_t(n);
      if (!writeAll(control, &sent, 1)) break;
    } else if (cmd == 'R') {
      if (!readAll(control, &n, 4)) break;
      pollfd p{sock, POLLIN, 0};
      uint32_t got = 0;
      if (::poll(&p, 1, static_cast<int>(n)) == 1) {
        ssize_t r = ::recv(sock, buf, cap, 0);
        got = r < 0 ? 0 : static_cast<uint32_t>(r);
      }
      // got is 0 when nothing came within the parent's milliseconds; writing 0 bytes succeeds.
      if (!writeAll(control, &got, 4) || !writeAll(control, buf, got)) break;
    } else {
      break;
    }
  }
  ::_exit(0);
}

}  // namespace

OtherUserUdpPeer::OtherUserUdpPeer(uint16_t port) {
  // Without root the object stays unavailable, and each method then records a test failure.
  if (::geteuid() != 0) return;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  // Allocated once, before any fork, because in a forked copy of a multithreaded process only
  // async-signal-safe calls are allowed.
  static std::vector<char> buf(65536);  // the child's, made before the fork
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    childServe(fds[1], port, buf.data(), buf.size());
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return;
  }
  control_ = fds[0];
  pid_ = pid;
  char ok = 0;
  // False when the child could not drop privileges or connect, or has exited.
  available_ = readAll(control_, &ok, 1) && ok;
}

OtherUserUdpPeer::~OtherUserUdpPeer() {
  if (control_ >= 0) ::close(control_);
  // Closing the stream first lets the child leave its loop; waiting first would block forever.
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
}

uint16_t OtherUserUdpPeer::localPort() {
  uint16_t p = 0;
  EXPECT_TRUE(available_ && writeAll(control_, "P", 1) && readAll(control_, &p, 2));
  return p;
}

void OtherUserUdpPeer::Send(std::string_view datagram) {
  const uint32_t n = static_cast<uint32_t>(datagram.size());
  char sent = 0;
  EXPECT_TRUE(available_ && writeAll(control_, "S", 1) && writeAll(control_, &n, 4) &&
              writeAll(control_, datagram.data(), n) && readAll(control_, &sent, 1) && sent);
}

std::string OtherUserUdpPeer::Receive(std::chrono::milliseconds wait) {
  const uint32_t ms = static_cast<uint32_t>(wait.count());
  uint32_t n = 0;
  if (!available_ || !writeAll(control_, "R", 1) || !writeAll(control_, &ms, 4) ||
      !readAll(control_, &n, 4)) {
    ADD_FAILURE() << "the other user's peer is gone";
    return {};
  }
  // n of 0 gives "".
  std::string got(n, '\0');
  EXPECT_TRUE(readAll(control_, got.data(), n));
  return got;
}

}  // namespace morrow::testsupport
