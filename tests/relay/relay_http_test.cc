// The relay's HTTP paths against curl, nghttp and raw HTTP/1.1, with a small
// nghttp2 server recording exactly what reached the login service.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <gtest/gtest.h>

#include "core/text.h"
#include "h2_peer.h"
#include "relay_test_util.h"
#include "support/temp_dir.h"

namespace morrow::testsupport {
namespace {

using namespace std::chrono_literals;

// code is -1 when the command did not exit normally; out holds stdout and stderr together.
struct Ran {
  int code = -1;
  std::string out;
};

// The command's stderr is redirected into the pipe, so tool errors land in out. The pipe is read
// to EOF before pclose, whose wait status gives the exit code.
Ran run(const std::string& command) {
  Ran r;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int status = pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The repeated x-t trailer checks that each value survives, in order.
H2Peer::Answer withTrailers() {
  H2Peer::Answer a;
  a.body = "hello";
  a.trailers = {{"x-t", "1"}, {"x-t", "2"}, {"grpc-status", "0"}};
  return a;
}

TEST(RelayHttp, Http1RequestLosesHopHeadersAndGetsTeTrailers) {
  H2Peer peer(withTrailers());
  LogCapture logs;
  auto relay = mustStartRelay(peer.addr(), true, logs.log);
  int fd = dial(relay->Addr);
  // Host and every hop-by-hop field must be dropped. X-Named is named by Connection, and TE: gzip
  // must become te: trailers. The two chunks carry 5 + 6 = 11 body bytes.
  sendAll(fd,
          "POST /svc/Method?x=1&y=%20 HTTP/1.1\r\n"
          "Host: somewhere.else\r\n"
          "Connection: keep-alive, X-Named\r\n"
          "Keep-Alive: timeout=5\r\n"
          "Proxy-Connection: keep-alive\r\n"
          "Upgrade: websocket\r\n"
          "Trailer: X-Tr\r\n"
          "TE: gzip\r\n"
          "X-Keep: 1\r\n"
          "X-Keep: 2\r\n"
          "Transfer-Encoding: chunked\r\n"
          "\r\n"
          "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  std::string got = readUntil(fd, endsChunked);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_NE(got.find("Content-Type: text/plain\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << got;
  // Trailers become chunked-encoding trailer fields after the 0 chunk, with their names
  // capitalized word by word.
  EXPECT_NE(got.find("\r\n\r\n5\r\nhello\r\n0\r\nX-T: 1\r\nX-T: 2\r\nGrpc-Status: 0\r\n\r\n"),
            std::string::npos)
      << got;

  // The same connection carries a second request, with a declared length.
  sendAll(fd, "PUT /second HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  // The reply is chunked again even though this request declared a length.
  got = readUntil(fd, endsChunked);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  close(fd);

  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 2u);
  const Fields& h = reqs[0].headers;
  EXPECT_EQ(fieldValues(h, ":method"), std::vector<std::string>{"POST"});
  EXPECT_EQ(fieldValues(h, ":scheme"), std::vector<std::string>{"http"});
  // :authority is the upstream address, not the client's Host.
  EXPECT_EQ(fieldValues(h, ":authority"), std::vector<std::string>{peer.addr()});
  EXPECT_EQ(fieldValues(h, ":path"), std::vector<std::string>{"/svc/Method?x=1&y=%20"});
  EXPECT_EQ(fieldValues(h, "te"), std::vector<std::string>{"trailers"});
  EXPECT_EQ(fieldValues(h, "x-keep"), (std::vector<std::string>{"1", "2"}));
  for (auto gone : {"connection", "keep-alive", "proxy-connection", "upgrade", "trailer",
                    "transfer-encoding", "content-length", "host"})
    EXPECT_TRUE(fieldValues(h, gone).empty()) << gone;
  // 11 counts payload bytes only: the chunk sizes 5 and 6, without the framing.
  EXPECT_EQ(reqs[0].bodyBytes, 11u);
  EXPECT_TRUE(reqs[0].ended);
  EXPECT_EQ(fieldValues(reqs[1].headers, ":method"), std::vector<std::string>{"PUT"});
  // The declared length is not forwarded as a field.
  EXPECT_TRUE(fieldValues(reqs[1].headers, "content-length").empty());
  EXPECT_EQ(reqs[1].bodyBytes, 3u);
}

TEST(RelayHttp, CurlUpgradesToH2c) {
  H2Peer peer(withTrailers());
  LogCapture logs;
  auto relay = mustStartRelay(peer.addr(), true, logs.log);
  // -D - writes response headers to stdout, so both the 101 and the HTTP/2 status lines show up in
  // out.
  Ran r = run("curl --http2 -sS -D - -H 'X-Custom: yes' 'http://" + relay->Addr + "/up/x?q=1'");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("HTTP/1.1 101 Switching Protocols"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("HTTP/2 200"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("hello"), std::string::npos) << r.out;
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const Fields& h = reqs[0].headers;
  EXPECT_EQ(fieldValues(h, ":path"), std::vector<std::string>{"/up/x?q=1"});
  EXPECT_EQ(fieldValues(h, ":authority"), std::vector<std::string>{peer.addr()});
  EXPECT_EQ(fieldValues(h, "x-custom"), std::vector<std::string>{"yes"});
  EXPECT_EQ(fieldValues(h, "te"), std::vector<std::string>{"trailers"});
  // Fields used only for the upgrade handshake must not reach the service.
  for (auto gone : {"connection", "upgrade", "http2-settings", "host"})
    EXPECT_TRUE(fieldValues(h, gone).empty()) << gone;
}

// An absolute-form target reaches the service as its path and query, on the
// plain HTTP/1.1 path and on the h2c upgrade path alike.
TEST(RelayHttp, AbsoluteFormTargetBecomesThePathOnBothHttp1Paths) {
  // --request-target sends target as written, in absolute form. A target without a path gets "/",
  // and a bare query becomes "/?q=2"; the scheme, host and port never reach :path.
  struct Case {
    const char* curlMode;
    const char* target;
    const char* path;
  } cases[] = {
      {"--http1.1", "http://login.example:443/svc/M?q=1", "/svc/M?q=1"},
      {"--http2", "http://login.example:443/svc/M?q=1", "/svc/M?q=1"},
      {"--http1.1", "https://login.example", "/"},
      {"--http2", "https://login.example", "/"},
      {"--http2", "http://login.example?q=2", "/?q=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.curlMode) + " " + c.target);
    H2Peer peer;
    LogCapture logs;
    auto relay = mustStartRelay(peer.addr(), true, logs.log);
    Ran r = run(std::string("curl -sS ") + c.curlMode + " --request-target '" + c.target +
                "' 'http://" + relay->Addr + "/'");
    EXPECT_EQ(r.code, 0) << r.out;
    // Without -D, out holds only the default answer's body.
    EXPECT_EQ(r.out, "hello");
    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(fieldValues(reqs[0].headers, ":path"), std::vector<std::string>{c.path});
  }
}

// A chunked body that arrives a byte at a time, however it is cut, ends the
// request once; the parser is never offered less than it can take.
TEST(RelayHttp, ChunkedBodyArrivingByteByByte) {
  struct Case {
    std::string_view body;
    size_t bytes;
  } cases[] = {{"0\r\n\r\n", 0}, {"0\r\nX-T: 1\r\n\r\n", 0}, {"5\r\nhello\r\n0\r\n\r\n", 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(core::Quote(c.body));
    H2Peer peer;
    LogCapture logs;
    auto relay = mustStartRelay(peer.addr(), true, logs.log);
    int fd = dial(relay->Addr);
    int one = 1;
    // TCP_NODELAY and the 15 ms gaps tend to make each byte arrive in a separate read, so the
    // parser meets every possible cut point.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sendAll(fd, "POST /bytes HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (char ch : c.body) {
      std::this_thread::sleep_for(15ms);
      sendAll(fd, std::string_view(&ch, 1));
    }
    std::string got = readUntil(fd, endsChunked);
    close(fd);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].bodyBytes, c.bytes);
    EXPECT_TRUE(reqs[0].ended);
  }
}

// An HTTP/1.1 body many times the relay's buffer reaches the service whole:
// the connection waits while the buffer is full instead of going away.
TEST(RelayHttp, LargeHttp1BodyReachesTheServiceWhole) {
  H2Peer peer;
  LogCapture logs;
  auto relay = mustStartRelay(peer.addr(), true, logs.log);
  TempDir dir;
  dir.Write("body", std::string(8 << 20, 'b'));
  Ran r = run("curl -sS --http1.1 --data-binary @" + (dir / "body") + " 'http://" + relay->Addr +
              "/upload'");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "hello");
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The exact count of 8 MiB shows nothing was lost or repeated while the buffer was full.
  EXPECT_EQ(reqs[0].bodyBytes, size_t(8) << 20);
  EXPECT_TRUE(reqs[0].ended);
}

TEST(RelayHttp, NghttpUpgradesAndSeesTrailers) {
  H2Peer peer(withTrailers());
  LogCapture logs;
  auto relay = mustStartRelay(peer.addr(), true, logs.log);
  // -u makes nghttp start with an HTTP/1.1 Upgrade; -v prints the received header and trailer
  // fields.
  Ran r = run("nghttp -u -v 'http://" + relay->Addr + "/nghttp'");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("HTTP Upgrade success"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("hello"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("x-t: 1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("x-t: 2"), std::string::npos) << r.out;
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(fieldValues(peer.requests()[0].headers, ":path"), std::vector<std::string>{"/nghttp"});
}

TEST(RelayHttp, UnreachableReplyIsStatus200WithGrpcTrailers) {
  LogCapture logs;
  auto relay = mustStartRelay("127.0.0.1:" + std::to_string(deadPort()), true, logs.log);
  // Prior-knowledge h2c.
  Ran r = run("nghttp -v 'http://" + relay->Addr + "/login.Service/Call'");
  // The unreachable reply is a 200 whose gRPC status 14 and message travel as fields, with no
  // body.
  EXPECT_NE(r.out.find(":status: 200"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("content-type: application/grpc"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("grpc-status: 14"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("grpc-message: the Oru: Morrow login service is unreachable"),
            std::string::npos)
      << r.out;
  // Plain HTTP/1.1: the trailers follow the last chunk.
  int fd = dial(relay->Addr);
  sendAll(fd, "POST /login.Service/Call HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  std::string got = readUntil(fd, endsChunked);
  close(fd);
  // The exact match requires an empty chunked body: only the 0 chunk, followed by the two
  // trailers.
  EXPECT_EQ(got,
            "HTTP/1.1 200 OK\r\nContent-Type: application/grpc\r\nTransfer-Encoding: chunked\r\n\r\n"
            "0\r\nGrpc-Status: 14\r\nGrpc-Message: the Oru: Morrow login service is unreachable\r\n\r\n");
}

TEST(RelayHttp, IdleUpstreamConnectionIsCheckedWithPing) {
  H2Peer peer;
  LogCapture logs;
  relay::Options opts;
  opts.pingIdle = 300ms;
  auto relay = mustStartRelay(peer.addr(), true, logs.log, opts);
  Ran r = run("curl -sS --http2-prior-knowledge 'http://" + relay->Addr + "/p'");
  EXPECT_EQ(r.out, "hello");
  // At least two pings within 5 s show the relay keeps pinging the idle connection, not just once.
  EXPECT_TRUE(eventually([&] { return peer.pings() >= 2; }, 5s)) << peer.pings();
  EXPECT_EQ(peer.connections(), 1);  // answered pings keep the connection
}

TEST(RelayHttp, SlowClientHoldsBackTheServiceInsteadOfBuffering) {
  H2Peer::Answer a;
  // 1 << 34 bytes (16 GiB) is far more than the test could ever read.
  a.endlessBytes = size_t(1) << 34;
  H2Peer peer(a);
  LogCapture logs;
  auto relay = mustStartRelay(peer.addr(), true, logs.log);
  int fd = dial(relay->Addr, 16 * 1024);
  sendAll(fd, "GET /endless HTTP/1.1\r\nHost: x\r\n\r\n");
  // The client reads nothing; what the service manages to send must level
  // off at socket buffers plus the relay's window, not grow on.
  size_t last = 0;
  // Returns true only when two checks 300 ms apart see the same non-zero count, meaning the
  // service has stopped being able to send.
  ASSERT_TRUE(eventually([&] {
    size_t now = peer.bodyBytesSent();
    bool still = now > 0 && now == last;
    last = now;
    std::this_thread::sleep_for(300ms);
    return still;
  }, 20s));
  // A relay that buffered the whole response would let the count pass 16 MiB long before 20 s.
  EXPECT_LT(peer.bodyBytesSent(), size_t(16) << 20);
  close(fd);
}

TEST(RelayHttp, StalledServiceHoldsBackTheClientInsteadOfBuffering) {
  H2Peer::Answer a;
  a.stallBodies = true;
  // early makes the peer answer at the request head, so the request stays open while the peer
  // never grants window for its body.
  a.early = true;
  H2Peer peer(a);
  LogCapture logs;
  auto relay = mustStartRelay(peer.addr(), true, logs.log);
  int fd = dial(relay->Addr, 0, 16 * 1024);
  // A 1 GiB declared length keeps the body unfinished for the whole test.
  sendAll(fd, "POST /sink HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\n\r\n");
  // Non-blocking, so send returns once every buffer is full instead of blocking forever.
  fcntl(fd, F_SETFL, O_NONBLOCK);
  std::string chunk(64 * 1024, 'c');
  size_t accepted = 0;
  auto idleSince = std::chrono::steady_clock::now();
  // The loop stops after 1 s without progress, or at 256 MiB if nothing holds the client back.
  while (std::chrono::steady_clock::now() - idleSince < 1s && accepted < (size_t(256) << 20)) {
    ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n > 0) {
      accepted += n;
      idleSince = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_LT(accepted, size_t(16) << 20);
  // 65535 is HTTP/2's default initial stream window, which the stalled peer never widens.
  EXPECT_LE(peer.bodyBytesReceived(), 65535u);  // the service's own window
  close(fd);
}

TEST(RelayHttp, RequestHeadMustArriveWithinTenSeconds) {
  H2Peer peer;
  LogCapture logs;
  auto relay = mustStartRelay(peer.addr(), true, logs.log);
  int fd = dial(relay->Addr);
  sendAll(fd, "GET /slow HTTP/1.1\r\nHost: x\r\n");  // never finished
  auto start = std::chrono::steady_clock::now();
  bool closed = closedWithin(fd, 15s);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(closed);
  // The relay is expected to close at about 10 s, so closing between 9 and 12 s passes;
  // closedWithin waits up to 15 s.
  EXPECT_GT(took, 9s);
  EXPECT_LT(took, 12s);
  close(fd);
  // An unfinished head must not become a request upstream.
  EXPECT_TRUE(peer.requests().empty());
}

}  // namespace
}  // namespace morrow::testsupport
