/*
 * Tests the launcher's launch data, its tether request handler and its UDP serve loop. Data builds
 * the key/value launch data from an endpoint, a ticket and a realm's constants. The handler turns
 * each request checked here into one reply or none, calling its data callback only for replies
 * that carry the launch data. ServeFunc runs that handler behind the tether's connect,
 * acknowledge, resend and ping steps on a real socket. The Serve fixture runs ServeFunc on its own
 * thread and cancels it in TearDown, while a Peer plays the game client's end.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/context.h"
#include "core/log.h"
#include "launcher/data.h"
#include "launcher/handler.h"
#include "launcher/serve.h"
#include "platform/udp_socket.h"
#include "support/udp_peer.h"
#include "tether/header.h"
#include "tether/message.h"

namespace morrow::launcher {
namespace {

using namespace std::chrono_literals;
using tether::Message;
using tether::TagMap;

// A realm's fixed values, each one distinct so that a value under the wrong
// key shows.
const RealmConstants kRealm = {
    .metadataWord = "magic-word", .antiCheatProduct = "product-7", .antiCheatSandbox = "sandbox-7"};

TEST(Data, HoldsEveryKey) {
  LaunchData want = {
      {"auth_endpoint", "127.0.0.1:4711"},
      {"auth_token", "ticket-1"},
      {"refresh_token", "morrow"},
      {"auth0_accesstoken", "morrow"},
      {"user_agent_prefix", "ORU/1.0"},
      {"grpc_metadata_magic_key", "x-ics-magic"},
      {"grpc_metadata_magic_val", "magic-word"},
      {"anticheat_product_id", "product-7"},
      {"anticheat_sandbox_id", "sandbox-7"},
  };
  EXPECT_EQ(Data("127.0.0.1:4711", "ticket-1", kRealm), want);
  // An empty ticket keeps the auth_token key, with an empty value, rather than dropping it.
  EXPECT_EQ(Data("127.0.0.1:4711", "", kRealm).at("auth_token"), "");
}

// The type tag is set after the given tags are moved in, so a non-empty name overrides any type
// tag among them, and an empty name leaves the message without one.
Message request(std::string name, TagMap tags = {}, std::string dataString = {}) {
  Message m;
  m.Tags = std::move(tags);
  if (!name.empty()) m.Tags[std::string(tether::kTypeTag)] = std::move(name);
  m.DataString = std::move(dataString);
  return m;
}

class Handler : public ::testing::Test {
 protected:
  std::vector<Message> handle(const Message& req) {
    // The data callback counts its calls, so tests can tell whether the handler asked for the
    // launch data at all.
    auto h = HandlerFunc([this] {
      ++calls_;
      return Data(endpoint_, "ticket-1", kRealm);
    });
    return h(req);
  }
  std::string endpoint_ = "127.0.0.1:4711";
  int calls_ = 0;
};

TEST_F(Handler, SessionRequestsCarryTheLaunchData) {
  struct Case {
    std::string name, bytes;
  } cases[] = {
      {"request_open_session", std::string("\x10\x01", 2)},
      {"request_close_session", std::string("\x10\x02", 2)},
  };
  for (const auto& c : cases) {
    // The request's own tags and data string are passed in only to show they are dropped: the
    // reply's tags are exactly the launch data plus the type name.
    auto replies = handle(request(c.name, {{"ignored", "x"}}, "also ignored"));
    ASSERT_EQ(replies.size(), 1u) << c.name;
    TagMap want = Data(endpoint_, "ticket-1", kRealm);
    // Session replies keep the request's type name rather than a reply_ form.
    want["message_type_name"] = c.name;
    EXPECT_EQ(replies[0].Tags, want);
    // Each session request has its own two-byte body, so a mix-up between open and close shows.
    EXPECT_EQ(replies[0].DataBytes, c.bytes);
    EXPECT_EQ(replies[0].DataString, "");
  }
}

TEST_F(Handler, ConnectionInfoNamesTheRelay) {
  // The request's ics_port of 1 must be replaced by the port taken from the launch data's
  // auth_endpoint, while its client tag is carried over.
  auto replies = handle(request("request_game_client_connection_info",
                                {{"client", "standin"}, {"ics_port", "1"}}, "hello"));
  ASSERT_EQ(replies.size(), 1u);
  TagMap want = {
      {"message_type_name", "reply_game_client_connection_info"},
      {"result", "ok"},
      {"client", "standin"},
      {"ics_host", "127.0.0.1"},
      {"ics_port", "4711"},
  };
  EXPECT_EQ(replies[0].Tags, want);
  EXPECT_EQ(replies[0].DataString, "hello");
  EXPECT_EQ(replies[0].DataBytes, "");
}

TEST_F(Handler, EndpointWithoutPort) {
  // An endpoint with no port part becomes the host whole, with an empty port.
  endpoint_ = "relay";
  auto replies = handle(request("request_game_client_connection_info"));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].Tags.at("ics_host"), "relay");
  EXPECT_EQ(replies[0].Tags.at("ics_port"), "");
}

TEST_F(Handler, OtherRequestsEchoTheirTags) {
  // The result tag is "maybe" to show that other replies echo it rather than set their own, unlike
  // the connection-info reply.
  auto replies = handle(request("request_friends", {{"result", "maybe"}, {"n", "2"}}, "d"));
  ASSERT_EQ(replies.size(), 1u);
  TagMap want = {{"message_type_name", "reply_friends"}, {"result", "maybe"}, {"n", "2"}};
  EXPECT_EQ(replies[0].Tags, want);
  EXPECT_EQ(replies[0].DataString, "d");
}

TEST_F(Handler, NonRequestsGetNoReply) {
  // Only names starting with the lowercase "request_" count: the empty name, a reply, a
  // capitalized name and the bare word "request" all get nothing.
  for (std::string name : {"", "reply_friends", "Request_open_session", "request"}) {
    EXPECT_TRUE(handle(request(name)).empty()) << name;
  }
}

// The launch data may cost a ticket fetch: only the replies that carry it
// ask for it, so a stream of other requests never reaches the site.
TEST_F(Handler, OnlyRequestsWhoseRepliesCarryTheDataAskForIt) {
  struct Case {
    std::string name;
    int calls;
  } cases[] = {
      {"request_open_session", 1},
      {"request_close_session", 1},
      {"request_game_client_connection_info", 1},
      {"request_friends", 0},
      {"request_", 0},
      {"reply_friends", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    // Reset per case, since the fixture and its counter are shared across the loop; the bare
    // "request_" must not ask for the data.
    calls_ = 0;
    handle(request(c.name));
    EXPECT_EQ(calls_, c.calls) << c.name;
  }
}

// A datagram of a game client's session.
std::string clientDatagram(uint8_t kind, int64_t seq, int64_t nextExpected,
                           const std::string& payload = {}) {
  // Version 7 and the session id are fixed so the tests can check that the launcher's connect
  // reply echoes them.
  tether::Header h;
  h.Version = 7;
  h.MsgID = kind;
  h.SessionID = 0x00C0FFEE;
  h.WindowSize = 32;
  h.Sequence = seq;
  h.NextExpected = nextExpected;
  h.DataLength = static_cast<uint16_t>(payload.size());
  return h.Append({}, payload);
}

// A game client's end of the tether, on a real UDP socket.
class Peer : public testsupport::UdpPeer {
 public:
  using UdpPeer::UdpPeer;

  void sendRaw(const std::string& d) { Send(d); }

  void send(uint8_t kind, int64_t seq, int64_t nextExpected, const std::string& payload = {}) {
    sendRaw(clientDatagram(kind, seq, nextExpected, payload));
  }

  // The next datagram, or "" after the wait.
  std::string recvRaw(std::chrono::milliseconds wait = 2s) { return Receive(wait); }
};

// A datagram that fails to parse records a test failure and yields a default header, so later
// checks fail instead of crashing.
tether::Header headerOf(const std::string& d) {
  auto p = tether::ParseHeader(d);
  EXPECT_TRUE(p) << "not a tether datagram";
  return p ? p->header : tether::Header{};
}

Message messageOf(const std::string& d) {
  auto p = tether::ParseHeader(d);
  EXPECT_TRUE(p);
  if (!p) return {};
  // The payload after the header is decoded as a tether Message; either step failing records a
  // failure and gives an empty Message.
  auto m = tether::Unmarshal(p->payload);
  EXPECT_TRUE(m) << m.error().Text();
  return m ? *m : Message{};
}

// ServeFunc on its own thread over a socket bound to `host`, with a log
// that the test reads.
class Serve : public ::testing::Test {
 protected:
  void start(const char* host = "127.0.0.1") {
    // Port 0 lets the system pick a free port, read back into port_ for the peers.
    auto s = platform::UdpSocket::Listen(host, 0);
    ASSERT_TRUE(s) << s.error().Text();
    socket_ = *s;
    port_ = socket_->port();
    // The sink runs on the serve thread, so lines_ is guarded by mu_, the same lock logText takes.
    log_.AddSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
    // ServeFunc's returned error is kept in done_; its data callback runs on the serve thread,
    // hence the atomic counter.
    done_ = std::async(std::launch::async, [this] {
      return ServeFunc(ctx_, socket_, [this] {
        ++dataCalls_;
        return Data("127.0.0.1:4711", "ticket-secret", kRealm);
      }, &log_);
    });
  }
  void TearDown() override {
    // Cancelling and waiting here keeps the serve thread from outliving the fixture members its
    // lambdas reach through this.
    ctx_.Cancel();
    if (done_.valid()) done_.wait();
  }
  std::string logText() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l;
    return all;
  }

  core::Context ctx_ = core::Context::WithCancel(core::Context::Background());
  std::shared_ptr<platform::UdpSocket> socket_;
  uint16_t port_ = 0;
  core::Logger log_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::atomic<int> dataCalls_{0};
  std::future<core::Error> done_;
};

TEST_F(Serve, AnswersASessionAndResendsALostReply) {
  start();
  Peer client(port_);

  // Nothing is answered before the client connects.
  client.send(tether::kMsgPing, 0, 0);
  // A ping before connect gets no answer at all; 200 ms of silence stands for that.
  EXPECT_EQ(client.recvRaw(200ms), "");

  client.send(tether::kMsgConnect, 0, 0, tether::AppendString({}, "ORUClient"));
  // The connect reply echoes the client's version and session id and carries the single string
  // kConnectReply.
  auto connect = client.recvRaw();
  auto ch = headerOf(connect);
  EXPECT_EQ(ch.MsgID, tether::kMsgConnect);
  EXPECT_EQ(ch.Version, 7);
  EXPECT_EQ(ch.SessionID, 0x00C0FFEEu);
  EXPECT_EQ(tether::Strings(tether::ParseHeader(connect)->payload),
            std::vector<std::string>{std::string(tether::kConnectReply)});

  client.send(tether::kMsgData, 0, 0, request("request_open_session").Marshal());
  // A data datagram is acknowledged first: Sequence 0 echoes the client's, and NextExpected 1
  // names the next sequence the launcher wants.
  auto ack = headerOf(client.recvRaw());
  EXPECT_EQ(ack.MsgID, tether::kMsgAck);
  EXPECT_EQ(ack.Sequence, 0);
  EXPECT_EQ(ack.NextExpected, 1);
  // The reply then follows as the launcher's own data datagram, starting its own sequence at 0 and
  // advertising kWindowSize.
  auto first = client.recvRaw();
  auto rh = headerOf(first);
  EXPECT_EQ(rh.MsgID, tether::kMsgData);
  EXPECT_EQ(rh.Sequence, 0);
  EXPECT_EQ(rh.WindowSize, tether::kWindowSize);
  auto reply = messageOf(first);
  EXPECT_EQ(reply.Type(), "request_open_session");
  EXPECT_EQ(reply.Tags.at("auth_token"), "ticket-secret");
  EXPECT_EQ(reply.DataBytes, std::string("\x10\x01", 2));

  // The client lost the reply: its acknowledgement still expects 0, and the
  // launcher sends the stored datagram again, byte for byte.
  client.send(tether::kMsgAck, -1, 0);
  // An ack whose NextExpected is still 0 says reply 0 never arrived, so the exact stored bytes are
  // sent again.
  EXPECT_EQ(client.recvRaw(), first);

  // A repeated request (its acknowledgement was lost) is acknowledged again
  // and not handled twice.
  int calls = dataCalls_;
  // Sequence 0 again, now with NextExpected 1 acknowledging the reply; the launcher has already
  // taken sequence 0.
  client.send(tether::kMsgData, 0, 1, request("request_open_session").Marshal());
  auto again = headerOf(client.recvRaw());
  EXPECT_EQ(again.MsgID, tether::kMsgAck);
  EXPECT_EQ(again.NextExpected, 1);
  // No second reply arrives, and the unchanged dataCalls_ shows the handler did not run again.
  EXPECT_EQ(client.recvRaw(200ms), "");
  EXPECT_EQ(dataCalls_, calls);

  client.send(tether::kMsgData, 1, 1,
              request("request_game_client_connection_info", {}, "x").Marshal());
  // Sequence 1 moves NextExpected to 2, and the reply follows the ack.
  EXPECT_EQ(headerOf(client.recvRaw()).NextExpected, 2);
  auto info = messageOf(client.recvRaw());
  EXPECT_EQ(info.Type(), "reply_game_client_connection_info");
  EXPECT_EQ(info.Tags.at("ics_port"), "4711");

  client.send(tether::kMsgPing, 0, 2);
  EXPECT_EQ(headerOf(client.recvRaw()).MsgID, tether::kMsgPong);

  // Garbage gets no answer and does not stop the loop.
  client.sendRaw("hello");
  // A pong after the garbage shows the loop kept running.
  client.send(tether::kMsgPing, 0, 2);
  EXPECT_EQ(headerOf(client.recvRaw()).MsgID, tether::kMsgPong);

  // The ticket stays out of the log.
  std::string log = logText();
  EXPECT_NE(log.find("tether request"), std::string::npos);
  // The ticket went out in the reply above but never into a log line.
  EXPECT_EQ(log.find("ticket-secret"), std::string::npos);
}

TEST_F(Serve, CancellationClosesTheSocketAndIsNoError) {
  start();
  Peer client(port_);
  client.send(tether::kMsgConnect, 0, 0);
  ASSERT_NE(client.recvRaw(), "");

  ctx_.Cancel();
  ASSERT_EQ(done_.wait_for(5s), std::future_status::ready);
  // A cancelled loop returns an empty core::Error, which tests false.
  EXPECT_FALSE(done_.get());

  // The port is free again: the socket was really closed.
  auto again = platform::UdpSocket::Listen("127.0.0.1", port_);
  EXPECT_TRUE(again) << again.error().Text();
}

TEST_F(Serve, SocketClosedBeforeTheLoopStartsEndsIt) {
  // The context is cancelled before the loop starts, which must still end it promptly and without
  // error.
  ctx_.Cancel();
  start();
  ASSERT_EQ(done_.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(done_.get());
}

// The port is on the client's command line for every local user to read;
// only this user's programs get an answer, and with it the ticket.
TEST_F(Serve, AnotherUsersProgramGetsNoAnswer) {
  start();
  testsupport::OtherUserUdpPeer other(port_);
  if (!other.available()) GTEST_SKIP() << "another user's socket needs root to make";
  const std::string open = request("request_open_session").Marshal();
  // Two rounds of the same datagrams check that repeats from the stranger add no second warning.
  for (int round = 0; round < 2; ++round) {
    other.Send(clientDatagram(tether::kMsgConnect, 0, 0, tether::AppendString({}, "ORUClient")));
    other.Send(clientDatagram(tether::kMsgData, 0, 0, open));
    other.Send(clientDatagram(tether::kMsgPing, 0, 0));
  }
  // None of the stranger's connect, data or ping datagrams gets any answer.
  EXPECT_EQ(other.Receive(300ms), "");

  // The player's own client, on the same loop, is answered as ever.
  Peer client(port_);
  client.send(tether::kMsgConnect, 0, 0, tether::AppendString({}, "ORUClient"));
  EXPECT_EQ(headerOf(client.recvRaw()).MsgID, tether::kMsgConnect);
  client.send(tether::kMsgData, 0, 0, open);
  EXPECT_EQ(headerOf(client.recvRaw()).MsgID, tether::kMsgAck);
  EXPECT_EQ(messageOf(client.recvRaw()).Tags.at("auth_token"), "ticket-secret");
  // A single data call shows the stranger's data request never reached the handler.
  EXPECT_EQ(dataCalls_, 1);  // for the player's request alone
  EXPECT_EQ(other.Receive(100ms), "");

  // One warning names the stranger; no session of theirs was ever opened.
  const std::string log = logText();
  const std::string warning = "msg=\"tether datagrams from another user's socket ignored\" from=127.0.0.1:" +
                              std::to_string(other.localPort()) + "\n";
  EXPECT_NE(log.find(warning), std::string::npos) << log;
  // find and rfind agreeing means the phrase occurs once; the check above already proved it
  // occurs.
  EXPECT_EQ(log.find("another user's socket"), log.rfind("another user's socket")) << "more than one";
  // No log line pairs the stranger's address with a session.
  EXPECT_EQ(log.find("from=127.0.0.1:" + std::to_string(other.localPort()) + " session"),
            std::string::npos)
      << log;
}

TEST_F(Serve, IPv4InIPv6FormIsPlainIPv4) {
  // The socket is bound to an IPv4-mapped IPv6 address, yet peers must be logged in plain dotted
  // form.
  start("::ffff:127.0.0.1");
  Peer client(port_);
  client.send(tether::kMsgConnect, 0, 0, tether::AppendString({}, "ORUClient"));
  ASSERT_NE(client.recvRaw(), "");
  std::string want = "from=127.0.0.1:" + std::to_string(client.localPort());
  EXPECT_NE(logText().find(want), std::string::npos) << logText();
}

}  // namespace
}  // namespace morrow::launcher
