// The UDP socket against a plain socket of the test's own on 127.0.0.1.
#include "platform/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <gtest/gtest.h>

namespace morrow::platform {
namespace {

using namespace std::chrono_literals;
using core::Error;

// A connected IPv4 socket to 127.0.0.1:port.
class Peer {
 public:
  explicit Peer(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  }
  ~Peer() { ::close(fd_); }

  uint16_t localPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  void send(const std::string& d) { ASSERT_EQ(::send(fd_, d.data(), d.size(), 0), ssize_t(d.size())); }
  std::string recv() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return {};
    std::string buf(1024, '\0');
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    buf.resize(n < 0 ? 0 : n);
    return buf;
  }

 private:
  int fd_ = -1;
};

TEST(UdpSocket, ReadsASendersAddressAndAnswersIt) {
  // An IPv6 socket that takes IPv4 datagrams reports their senders as plain
  // IPv4, like an IPv4 socket does.
  for (const char* host : {"127.0.0.1", "::ffff:127.0.0.1"}) {
    auto s = UdpSocket::Listen(host, 0);
    ASSERT_TRUE(s) << host << ": " << s.error().Text();
    auto sock = *s;
    ASSERT_NE(sock->port(), 0) << host;
    Peer peer(sock->port());
    peer.send("ping");

    char buf[2];
    UdpEndpoint from;
    auto n = sock->ReadFrom(buf, sizeof buf, &from);
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(std::string(buf, *n), "pi") << "cut at the buffer's size";
    EXPECT_EQ(from.address(), "127.0.0.1") << host;
    EXPECT_EQ(from.port(), peer.localPort()) << host;
    EXPECT_EQ(from.String(), "127.0.0.1:" + std::to_string(peer.localPort()));

    ASSERT_FALSE(sock->WriteTo("pong", from));
    EXPECT_EQ(peer.recv(), "pong") << host;
  }
}

TEST(UdpSocket, AnEndpointWithoutAnAddress) {
  UdpEndpoint none;
  EXPECT_EQ(none.address(), "");
  EXPECT_EQ(none.port(), 0);
  auto s = UdpSocket::Listen("127.0.0.1", 0);
  ASSERT_TRUE(s);
  Error err = (*s)->WriteTo("x", none);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("write udp :0: ")) << err.Text();
}

TEST(UdpSocket, CloseEndsABlockedRead) {
  auto s = UdpSocket::Listen("127.0.0.1", 0);
  ASSERT_TRUE(s);
  auto sock = *s;
  auto read = std::async(std::launch::async, [sock] {
    char buf[16];
    UdpEndpoint from;
    return sock->ReadFrom(buf, sizeof buf, &from);
  });
  EXPECT_EQ(read.wait_for(100ms), std::future_status::timeout);
  sock->Close();
  ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
  auto r = read.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errClosed));
  EXPECT_TRUE(sock->WriteTo("x", UdpEndpoint{}).Is(errClosed));
  sock->Close();  // a second Close does nothing
}

TEST(UdpSocket, ListenNamesWhatWentWrong) {
  auto s = UdpSocket::Listen("localhost", 0);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "listen udp localhost:0: not an IP address");

  auto first = UdpSocket::Listen("127.0.0.1", 0);
  ASSERT_TRUE(first);
  const uint16_t port = (*first)->port();
  auto taken = UdpSocket::Listen("127.0.0.1", port);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Text(), "listen udp 127.0.0.1:" + std::to_string(port) + ": address already in use");
  // Closed, the port is free again.
  (*first)->Close();
  EXPECT_TRUE(UdpSocket::Listen("127.0.0.1", port));
}

}  // namespace
}  // namespace morrow::platform
