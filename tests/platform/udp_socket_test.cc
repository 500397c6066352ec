// The UDP socket against a plain socket of the test's own on 127.0.0.1.
#include "platform/udp_socket.h"

#include <chrono>
#include <future>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/udp_peer.h"

namespace morrow::platform {
namespace {

using namespace std::chrono_literals;
using core::Error;
using testsupport::UdpPeer;

TEST(UdpSocket, ReadsASendersAddressAndAnswersIt) {
  // An IPv6 socket that takes IPv4 datagrams reports their senders as plain
  // IPv4, like an IPv4 socket does.
  for (const char* host : {"127.0.0.1", "::ffff:127.0.0.1"}) {
    auto s = UdpSocket::Listen(host, 0);
    ASSERT_TRUE(s) << host << ": " << s.error().Text();
    auto sock = *s;
    ASSERT_NE(sock->port(), 0) << host;
    UdpPeer peer(sock->port());
    peer.Send("ping");

    char buf[2];
    UdpEndpoint from;
    auto n = sock->ReadFrom(buf, sizeof buf, &from);
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(std::string(buf, *n), "pi") << "cut at the buffer's size";
    EXPECT_EQ(from.address(), "127.0.0.1") << host;
    EXPECT_EQ(from.port(), peer.localPort()) << host;
    EXPECT_EQ(from.String(), "127.0.0.1:" + std::to_string(peer.localPort()));

    ASSERT_FALSE(sock->WriteTo("pong", from));
    EXPECT_EQ(peer.Receive(), "pong") << host;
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

// Reads one datagram and its sender.
UdpEndpoint senderOf(UdpSocket& sock) {
  char buf[64];
  UdpEndpoint from;
  auto n = sock.ReadFrom(buf, sizeof buf, &from);
  EXPECT_TRUE(n) << n.error().Text();
  return from;
}

TEST(SentByThisUser, OnlyTheUsersOwnLiveSockets) {
  // An IPv6 socket sees IPv4 senders in IPv6 form; the answer is the same.
  for (const char* host : {"127.0.0.1", "::ffff:127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto s = UdpSocket::Listen(host, 0);
    ASSERT_TRUE(s) << s.error().Text();
    auto sock = *s;

    UdpEndpoint gone;
    {
      UdpPeer own(sock->port());
      own.Send("mine");
      UdpEndpoint from = senderOf(*sock);
      EXPECT_TRUE(sentByThisUser(from)) << from.String();
      // Asking again gives the same answer.
      EXPECT_TRUE(sentByThisUser(from)) << from.String();
      gone = from;
    }
    // Once the socket has closed, nothing says who sent from its port.
    EXPECT_FALSE(sentByThisUser(gone)) << gone.String();
    EXPECT_FALSE(sentByThisUser(UdpEndpoint{}));

    testsupport::OtherUserUdpPeer other(sock->port());
    if (!other.available()) continue;  // only root can be another user
    other.Send("theirs");
    UdpEndpoint from = senderOf(*sock);
    EXPECT_EQ(from.port(), other.localPort());
    EXPECT_FALSE(sentByThisUser(from)) << from.String();
  }
  if (::geteuid() != 0) GTEST_SKIP() << "another user's socket needs root to make";
}

}  // namespace
}  // namespace morrow::platform
