// The relay's limits against hostile or unlucky peers: header lists past the
// cap, memory after the relay closes, a login service that never answers,
// client connections that sit idle or trickle, too many connections.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "grpc_peer.h"
#include "h2_client.h"
#include "h2_peer.h"
#include "loopback.h"
#include "relay/exchange.h"
#include "relay/headers.h"
#include "relay_test_util.h"

namespace morrow::testsupport {
namespace {

using namespace std::chrono_literals;
using relay::fieldSize;
using relay::kMaxHeaderList;

constexpr std::string_view unreachable = "the Oru: Morrow login service is unreachable";

// The list size of a GET that H2Client makes for `path` with `fields`.
size_t listSize(const std::string& path, const Fields& fields) {
  size_t n = fieldSize(":method", "GET") + fieldSize(":scheme", "http") +
             fieldSize(":authority", "relay") + fieldSize(":path", path);
  for (const auto& [name, value] : fields) n += fieldSize(name, value);
  return n;
}

// One field that brings a GET for `path` to exactly `size`.
Fields fillTo(const std::string& path, size_t size) {
  size_t base = listSize(path, {{"x-fill", ""}});
  return {{"x-fill", std::string(size - base, 'f')}};
}

TEST(RelayLimits, RequestHeaderListPastTheCapResetsTheStream) {
  struct Case {
    const char* name;
    Fields fields;
    bool accepted;
  } cases[] = {
      {"exactly the cap", fillTo("/cap", kMaxHeaderList), true},
      {"one byte past it", fillTo("/cap", kMaxHeaderList + 1), false},
      // A 3,000-byte field indexed once, then referred to by one byte each
      // time: 20 KiB on the wire, over a HEADERS and a CONTINUATION frame,
      // stand for a 60 MB list.
      {"a small block of references", Fields(20000, {"x-big", std::string(3000, 'b')}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H2Peer peer;
    LogCapture logs;
    auto relay = mustStartRelay(peer.addr(), true, logs.log);
    H2Client client(relay->Addr);
    auto st = client.Wait(client.Submit("/cap", c.fields));
    EXPECT_EQ(client.Setting(NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE), kMaxHeaderList);
    ASSERT_TRUE(st.closed);
    if (c.accepted) {
      EXPECT_EQ(st.status, 200);
      EXPECT_EQ(st.body, "hello");
      ASSERT_EQ(peer.requests().size(), 1u);
    } else {
      EXPECT_EQ(st.status, 0);
      EXPECT_EQ(st.resetCode, uint32_t(NGHTTP2_ENHANCE_YOUR_CALM));
      EXPECT_TRUE(peer.requests().empty());
    }
    // The connection serves on: its header table is still in step.
    auto next = client.Wait(client.Submit("/next", {{"x-small", "1"}}));
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, "hello");
    auto reqs = peer.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(fieldValues(reqs.back().headers, ":path"), std::vector<std::string>{"/next"});
  }
}

TEST(RelayLimits, Http1HeaderListPastTheCapIsAnswered431) {
  struct Case {
    int fields;
    const char* answer;
  } cases[] = {{700, "HTTP/1.1 200 OK\r\n"}, {850, "HTTP/1.1 431 "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    H2Peer peer;
    LogCapture logs;
    auto relay = mustStartRelay(peer.addr(), true, logs.log);
    // Each "X-Fnnnn: v" is 41 toward the list and 12 bytes on the wire.
    std::string head = "GET /h1 HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < c.fields; i++) head += fmt::format("X-F{:04}: v\r\n", i);
    head += "\r\n";
    int fd = dial(relay->Addr);
    sendAll(fd, head);
    std::string got = readUntil(fd, [](const std::string& s) { return s.size() >= 20; });
    close(fd);
    EXPECT_TRUE(got.starts_with(c.answer)) << got.substr(0, 200);
  }
}

TEST(RelayLimits, ResponseHeaderListPastTheCapIsNeverPassedOn) {
  const std::string big(kMaxHeaderList, 'r');
  struct Case {
    const char* name;
    Fields headers;
    Fields trailers;
    bool headPassed;
    const char* logged;
  } cases[] = {
      // No head reached the client yet: the fixed "unreachable" answer.
      {"in the head", {{"content-type", "application/grpc"}, {"x-big", big}}, {{"grpc-status", "0"}},
       false, "msg=\"the login service could not be reached\""},
      // The head went out: the stream ends without trailers.
      {"in the trailers", {{"content-type", "application/grpc"}}, {{"grpc-status", "0"}, {"x-big", big}},
       true, "msg=\"the login stream broke\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H2Peer::Answer answer;
    answer.headers = c.headers;
    answer.trailers = c.trailers;
    H2Peer peer(answer);
    LogCapture logs;
    auto relay = mustStartRelay(peer.addr(), true, logs.log);
    H2Client client(relay->Addr);
    auto st = client.Wait(client.Submit("/big"));
    ASSERT_TRUE(st.closed);
    EXPECT_EQ(st.status, 200);
    EXPECT_TRUE(fieldValues(st.headers, "x-big").empty());
    EXPECT_TRUE(fieldValues(st.trailers, "x-big").empty());
    if (c.headPassed) {
      EXPECT_EQ(st.body, "hello");
      EXPECT_TRUE(st.trailers.empty());
    } else {
      EXPECT_EQ(fieldValues(st.trailers, "grpc-status"), std::vector<std::string>{"14"});
      EXPECT_EQ(fieldValues(st.trailers, "grpc-message"),
                std::vector<std::string>{std::string(unreachable)});
    }
    EXPECT_NE(logs.Find({"level=WARN", c.logged, "header list over 32768 bytes"}), "");
  }
}

// An exchange that carried one large head does not keep its storage when it
// is reused for the next request.
TEST(RelayLimits, ReusedExchangeGivesBackLargeHeadStorage) {
  relay::BufferPool pool;
  relay::Exchange ex;
  ex.path.assign(20000, 'p');
  for (int i = 0; i < 500; i++) {
    ex.fields.Add("x-field", std::string(50, 'v'));
    ex.responseFields.Add("x-field", std::string(50, 'v'));
    ex.trailers.Add("x-field", std::string(50, 'v'));
  }
  ex.Reset(pool);
  EXPECT_LE(ex.path.capacity(), relay::Exchange::kKeptHeadBytes);
  EXPECT_LE(ex.fields.capacity(), relay::Exchange::kKeptHeadBytes);
  EXPECT_LE(ex.responseFields.capacity(), relay::Exchange::kKeptHeadBytes);
  EXPECT_LE(ex.trailers.capacity(), relay::Exchange::kKeptHeadBytes);
  // An ordinary head keeps its storage for the next one.
  ex.fields.Add("content-type", "application/grpc");
  size_t small = ex.fields.capacity();
  ex.Reset(pool);
  EXPECT_EQ(ex.fields.capacity(), small);
}

// What the relay kept for reuse (exchanges, body buffers) is freed by Close,
// although the Relay object itself lives on.
TEST(RelayLimits, CloseGivesBackWhatTheRelayKept) {
  constexpr int streams = 200;
  H2Peer::Answer answer;
  answer.holdUntil = streams;  // all of them open at once
  H2Peer peer(answer);
  LogCapture logs;
  size_t before = heapInUse();
  auto relay = mustStartRelay(peer.addr(), true, logs.log);
  {
    H2Client client(relay->Addr);
    std::vector<int32_t> ids;
    for (int i = 0; i < streams; i++)
      ids.push_back(client.Submit("/m", {{"x-meta", std::string(2000, 'm')}}, std::string(40000, 'b')));
    for (int32_t id : ids) ASSERT_EQ(client.Wait(id, 30s).body, "hello");
  }
  relay->Close();
  size_t after = heapInUse();
  // Each stream held two 32 KiB body buffers at its peak: 12.8 MB in all.
  EXPECT_LT(after, before + (size_t(3) << 20)) << "before " << before << ", after " << after;
}

// A client may send up to HTTP/2's default window before it has read the
// relay's smaller one; every byte of it reaches the service, with the end.
TEST(RelayLimits, BodySentBeforeTheRelaysSettingsArrivesWhole) {
  for (size_t size : {size_t(40000), size_t(60000), size_t(65535)}) {
    SCOPED_TRACE(size);
    H2Peer peer;
    LogCapture logs;
    auto relay = mustStartRelay(peer.addr(), true, logs.log);
    H2Client client(relay->Addr);
    int32_t id = client.Submit("/early", {}, std::string(size, 'e'));
    client.Send();  // all of it, before reading a byte of the relay's
    auto st = client.Wait(id);
    EXPECT_EQ(st.status, 200);
    EXPECT_EQ(st.resetCode, 0u);
    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].bodyBytes, size);
    EXPECT_TRUE(reqs[0].ended);
  }
}

// A kept-alive HTTP/1.1 connection waits for its next request as long as
// the idle time allows; the header time starts at that request's first byte.
TEST(RelayLimits, HeaderTimeStartsAtTheNextRequestsFirstByte) {
  H2Peer peer;
  LogCapture logs;
  relay::Options opts;
  opts.headerTimeout = 300ms;
  auto relay = mustStartRelay(peer.addr(), true, logs.log, opts);
  int fd = dial(relay->Addr);
  for (int i = 0; i < 2; i++) {
    sendAll(fd, "GET /again HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got = readUntil(fd, endsChunked);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << i << ": " << got;
    std::this_thread::sleep_for(900ms);  // three header times, idle
  }
  sendAll(fd, "G");  // a head begins, and stops
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(closedWithin(fd, 5s));
  EXPECT_GT(std::chrono::steady_clock::now() - start, 200ms);
  close(fd);
  EXPECT_EQ(peer.requests().size(), 2u);
}

// A client connection with no request under way is closed after the idle
// time: an h2c one with a GOAWAY, whether it never asked anything or asked
// and is done, and a kept-alive HTTP/1.1 one.
TEST(RelayLimits, IdleConnectionsAreClosed) {
  H2Peer peer;
  LogCapture logs;
  relay::Options opts;
  opts.idleTimeout = 300ms;
  auto relay = mustStartRelay(peer.addr(), true, logs.log, opts);

  H2Client silent(relay->Addr);
  H2Client done(relay->Addr);
  EXPECT_EQ(done.Wait(done.Submit("/once")).status, 200);
  for (H2Client* c : {&silent, &done}) {
    EXPECT_TRUE(c->WaitClosed(5s));
    EXPECT_EQ(c->goaway(), uint32_t(NGHTTP2_NO_ERROR));
  }

  int fd = dial(relay->Addr);
  sendAll(fd, "GET /once HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(readUntil(fd, endsChunked).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(closedWithin(fd, 5s));
  close(fd);
}

// An open stream is not idleness: a server stream that pauses for several
// idle times goes on to its end.
TEST(RelayLimits, OpenStreamKeepsItsConnection) {
  GrpcPeer peer;
  LogCapture logs;
  relay::Options opts;
  opts.idleTimeout = 200ms;
  auto relay = mustStartRelay(peer.addr(), true, logs.log, opts);
  auto stub = relaytest::Echo::NewStub(relayChannel(relay->Addr));
  peer.service.SetPacing(true);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 20s);
  relaytest::StreamRequest req;
  req.set_count(3);
  auto reader = stub->ServerStream(&ctx, req);
  relaytest::Msg m;
  for (int i = 0; i < 3; i++) {
    std::this_thread::sleep_for(700ms);
    peer.service.Allow(i + 1);
    ASSERT_TRUE(reader->Read(&m)) << i;
  }
  EXPECT_FALSE(reader->Read(&m));
  grpc::Status st = reader->Finish();
  EXPECT_TRUE(st.ok()) << st.error_message();
}

// An HTTP/1.1 body that stops coming is given up after the body time: the
// connection closes and the service's stream is reset, never ended. A body
// that keeps coming, however slowly, is not.
TEST(RelayLimits, StalledHttp1BodyIsGivenUp) {
  H2Peer peer;
  LogCapture logs;
  relay::Options opts;
  opts.bodyTimeout = 1s;
  auto relay = mustStartRelay(peer.addr(), true, logs.log, opts);

  int slow = dial(relay->Addr);
  sendAll(slow, "POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\n");
  for (char c : std::string("trickle!")) {
    std::this_thread::sleep_for(150ms);
    sendAll(slow, std::string_view(&c, 1));
  }
  EXPECT_TRUE(readUntil(slow, endsChunked).starts_with("HTTP/1.1 200 OK\r\n"));
  close(slow);

  int stalled = dial(relay->Addr);
  sendAll(stalled, "POST /stalled HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789");
  EXPECT_TRUE(closedWithin(stalled, 5s));
  close(stalled);
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].bodyBytes, 8u);
  EXPECT_TRUE(reqs[0].ended);
  EXPECT_EQ(reqs[1].bodyBytes, 10u);
  EXPECT_FALSE(reqs[1].ended);
}

// Past the cap on client connections, a new one is closed at once; when one
// of the others ends, a new one is served again.
TEST(RelayLimits, ConnectionsPastTheCapAreClosedAtOnce) {
  H2Peer peer;
  LogCapture logs;
  relay::Options opts;
  opts.maxConnections = 3;
  auto relay = mustStartRelay(peer.addr(), true, logs.log, opts);
  std::vector<std::unique_ptr<H2Client>> held;
  for (int i = 0; i < 3; i++) {
    held.push_back(std::make_unique<H2Client>(relay->Addr));
    EXPECT_EQ(held.back()->Wait(held.back()->Submit("/held")).status, 200) << i;
  }
  H2Client refused(relay->Addr);
  EXPECT_TRUE(refused.WaitClosed(5s));
  EXPECT_FALSE(refused.Setting(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS));  // not one frame

  held.pop_back();
  EXPECT_TRUE(eventually([&] {
    H2Client again(relay->Addr);
    return again.Wait(again.Submit("/again"), 2s).status == 200;
  }));
}

// A request that reached the service is never sent to it again, whatever
// became of it there: the client gets the "unreachable" answer, and only the
// next call opens a fresh connection.
TEST(RelayLimits, RequestThatReachedTheServiceIsNeverSentAgain) {
  struct Case {
    const char* name;
    H2Answer::Refusal refuse;
  } cases[] = {
      {"connection closed", H2Answer::Refusal::Close},
      {"stream refused", H2Answer::Refusal::Reset},
      {"goaway taking no stream", H2Answer::Refusal::GoAway},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H2Peer::Answer answer;
    answer.refuse = c.refuse;
    H2Peer peer(answer);
    LogCapture logs;
    auto relay = mustStartRelay(peer.addr(), true, logs.log);
    H2Client client(relay->Addr);
    for (size_t call = 1; call <= 2; call++) {
      auto st = client.Wait(client.Submit("/login.Service/Call"));
      EXPECT_EQ(st.status, 200);
      EXPECT_EQ(fieldValues(st.trailers, "grpc-message"),
                std::vector<std::string>{std::string(unreachable)});
      std::this_thread::sleep_for(200ms);  // time enough for a second send
      EXPECT_EQ(peer.requests().size(), call);
    }
    EXPECT_LE(peer.connections(), 2);
  }
}

// A login service that accepts connections and never says a word: no TLS
// handshake, no SETTINGS.
class SilentService {
 public:
  SilentService() {
    listener_ = listenLoopback(&port_);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        held_.push_back(fd);
        accepted++;
      }
    });
  }
  ~SilentService() {
    stop_ = true;
    thread_.join();
    for (int fd : held_) close(fd);
    close(listener_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::atomic<int> accepted{0};

 private:
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;
  std::thread thread_;
};

// Connect, TLS handshake and the first SETTINGS have one deadline: past it
// the waiting calls get the "unreachable" answer, and the next call tries a
// fresh connection.
TEST(RelayLimits, SilentServiceIsUnreachableAfterTheConnectDeadline) {
  for (bool plaintext : {false, true}) {
    SCOPED_TRACE(plaintext ? "plaintext" : "tls");
    SilentService service;
    LogCapture logs;
    relay::Options opts;
    opts.connectTimeout = 300ms;
    auto relay = mustStartRelay(service.addr(), plaintext, logs.log, opts);
    auto stub = relaytest::Echo::NewStub(relayChannel(relay->Addr));
    for (int call = 1; call <= 2; call++) {
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 10s);
      relaytest::Msg req, reply;
      auto start = std::chrono::steady_clock::now();
      grpc::Status st = stub->Unary(&ctx, req, &reply);
      EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << call;
      EXPECT_EQ(st.error_message(), unreachable) << call;
      EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << call;
      EXPECT_EQ(service.accepted, call);
    }
    EXPECT_NE(logs.Find({"level=WARN", "msg=\"the login service could not be reached\"",
                         "did not answer within 300 ms"}),
              "");
  }
}

}  // namespace
}  // namespace morrow::testsupport
