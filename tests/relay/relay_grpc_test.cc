// The relay between a real gRPC C++ client and a real gRPC C++ server.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "grpc_peer.h"
#include "h2_peer.h"
#include "relay_test_util.h"
#include "support/temp_dir.h"
#include "tcp_cutter.h"
#include "test_certs.h"

namespace morrow::testsupport {
namespace {

using namespace std::chrono_literals;
using relaytest::Echo;
using relaytest::Msg;
using relaytest::StreamRequest;

// The exact status message the relay sends when it cannot reach the service. Tests compare it
// whole, so any change to the relay's wording must be copied here.
constexpr std::string_view unreachable = "the Oru: Morrow login service is unreachable";

// Sets an absolute deadline d from now, 20 s by default. A relay that holds a message back then
// makes the call end with a deadline error instead of hanging the test.
void withDeadline(grpc::ClientContext& ctx, std::chrono::seconds d = 20s) {
  ctx.set_deadline(std::chrono::system_clock::now() + d);
}

// Copies every value stored under key into a std::string, in the multimap's order for equal keys;
// an absent key gives an empty vector. For x-multi sent as "a" then "b", the result is {"a", "b"}.
std::vector<std::string> values(const std::multimap<grpc::string_ref, grpc::string_ref>& md,
                                const std::string& key) {
  std::vector<std::string> out;
  auto [a, b] = md.equal_range(key);
  for (auto it = a; it != b; ++it) out.emplace_back(it->second.data(), it->second.size());
  return out;
}

// Members are built in declaration order: peer and logs exist before relay reads peer.addr() and
// logs.log, and relay exists before stub reads relay->Addr. The true argument starts the relay
// with a cleartext upstream, as the "tls=false" log check below shows.
struct Cleartext : ::testing::Test {
  GrpcPeer peer;
  LogCapture logs;
  std::shared_ptr<relay::Relay> relay = mustStartRelay(peer.addr(), true, logs.log);
  std::unique_ptr<Echo::Stub> stub = Echo::NewStub(relayChannel(relay->Addr));
};

TEST_F(Cleartext, UnaryCarriesMetadataBothWaysAndEveryTrailerValue) {
  EXPECT_TRUE(relay->Addr.starts_with("127.0.0.1:"));
  EXPECT_NE(logs.Find({"msg=\"login relay listening\"", "addr=" + relay->Addr,
                       "upstream=" + peer.addr(), "tls=false"}),
            "");

  grpc::ClientContext ctx;
  withDeadline(ctx);
  ctx.AddMetadata("x-token", "abc");
  ctx.AddMetadata("x-multi", "a");
  ctx.AddMetadata("x-multi", "b");
  // The -bin suffix makes gRPC base64-encode this value on the wire. The bytes come back equal
  // only if the relay carries the encoded text unchanged.
  ctx.AddMetadata("x-raw-bin", std::string("\x00\xff\x10", 3));
  Msg req, reply;
  req.set_seq(7);
  req.set_payload("hi");
  grpc::Status st = stub->Unary(&ctx, req, &reply);
  ASSERT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();
  EXPECT_EQ(reply.seq(), 7);
  EXPECT_EQ(reply.payload(), "hi");
  // The expected values mirror the request's metadata. The {"a", "b"} result shows that repeated
  // fields are neither merged nor reordered on the way there and back.
  const auto& initial = ctx.GetServerInitialMetadata();
  EXPECT_EQ(values(initial, "x-token"), std::vector<std::string>{"abc"});
  EXPECT_EQ(values(initial, "x-multi"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(values(initial, "x-raw-bin"), std::vector<std::string>{std::string("\x00\xff\x10", 3)});
  // These trailers are expected with every value of the repeated key in order, plus a binary one,
  // so trailers must cross the relay whole.
  const auto& trailing = ctx.GetServerTrailingMetadata();
  EXPECT_EQ(values(trailing, "x-trailer"), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(values(trailing, "x-bin"), std::vector<std::string>{std::string("\x00\x01\xfe\xff", 4)});
}

TEST_F(Cleartext, ErrorStatusPassesThrough) {
  grpc::ClientContext ctx;
  withDeadline(ctx);
  Msg req, reply;
  req.set_payload("fail");
  // The payload "fail" is expected to come back as FAILED_PRECONDITION with "told to fail"; both
  // the code and the message must pass through the relay unchanged.
  grpc::Status st = stub->Unary(&ctx, req, &reply);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(st.error_message(), "told to fail");
}

TEST_F(Cleartext, ServerStreamDeliversEachMessageBeforeTheNextIsSent) {
  // With pacing on, each Allow(i + 1) below releases the next message, so each Read waits on
  // exactly one message in flight.
  peer.service.SetPacing(true);
  grpc::ClientContext ctx;
  withDeadline(ctx);
  StreamRequest req;
  req.set_count(6);
  req.set_size(100);
  auto reader = stub->ServerStream(&ctx, req);
  Msg m;
  for (int i = 0; i < 6; i++) {
    // The service may send message i only now; had the relay held anything
    // back, this read would wait for the deadline.
    peer.service.Allow(i + 1);
    ASSERT_TRUE(reader->Read(&m)) << "message " << i;
    EXPECT_EQ(m.seq(), i);
  }
  // After the sixth message the stream must end, with an ok status and an x-count trailer of "6".
  EXPECT_FALSE(reader->Read(&m));
  grpc::Status st = reader->Finish();
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(values(ctx.GetServerTrailingMetadata(), "x-count"), std::vector<std::string>{"6"});
}

TEST_F(Cleartext, BidirectionalStreamEchoesEachMessageAsItComes) {
  grpc::ClientContext ctx;
  withDeadline(ctx);
  auto stream = stub->Bidi(&ctx);
  for (int i = 0; i < 5; i++) {
    Msg out, in;
    out.set_seq(i);
    // Payload sizes step 0, 1000, ..., 4000 bytes. Each Write waits for its Read before the next,
    // so the relay must forward each message without waiting for the client's half-close.
    out.set_payload(std::string(1000 * i, 'b'));
    ASSERT_TRUE(stream->Write(out));
    ASSERT_TRUE(stream->Read(&in));
    EXPECT_EQ(in.seq(), i);
    EXPECT_EQ(in.payload().size(), 1000u * i);
  }
  stream->WritesDone();
  grpc::Status st = stream->Finish();
  ASSERT_TRUE(st.ok()) << st.error_message();
  // x-seen is expected to equal the number of messages written, 5.
  EXPECT_EQ(values(ctx.GetServerTrailingMetadata(), "x-seen"), std::vector<std::string>{"5"});
}

TEST_F(Cleartext, LargeMessagesCrossBothWays) {
  // The byte at i is i * 131 + i / 7 truncated to a char, so the value changes with position (i =
  // 1 gives 131, i = 7 gives 918). The length is 9 MiB plus 17, so a dropped, repeated or shifted
  // piece changes the comparison.
  std::string payload(9 * 1024 * 1024 + 17, 0);
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>(i * 131 + i / 7);
  grpc::ClientContext ctx;
  withDeadline(ctx, 60s);
  Msg req, reply;
  req.set_payload(payload);
  grpc::Status st = stub->Unary(&ctx, req, &reply);
  ASSERT_TRUE(st.ok()) << st.error_message();
  // Comparing with == inside EXPECT_TRUE keeps a failure from printing two 9 MiB strings.
  EXPECT_TRUE(reply.payload() == payload);
}

TEST_F(Cleartext, ClientCancellationReachesTheService) {
  peer.service.SetPacing(true);
  grpc::ClientContext ctx;
  withDeadline(ctx);
  StreamRequest req;
  req.set_count(1000);
  auto reader = stub->ServerStream(&ctx, req);
  peer.service.Allow(1);
  Msg m;
  ASSERT_TRUE(reader->Read(&m));
  // The cancel comes while 999 messages are still pending. The client must see CANCELLED, and the
  // service must also count one cancelled stream; that count is polled because it arrives
  // asynchronously.
  ctx.TryCancel();
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(eventually([&] { return peer.service.streamsCancelled == 1; }));
}

TEST_F(Cleartext, CloseEndsStreamsInFlightAtOnce) {
  peer.service.SetPacing(true);
  grpc::ClientContext ctx;
  withDeadline(ctx);
  StreamRequest req;
  req.set_count(1000);
  auto reader = stub->ServerStream(&ctx, req);
  peer.service.Allow(1);
  Msg m;
  ASSERT_TRUE(reader->Read(&m));
  // Close must end the open stream within 2 s rather than wait for its 999 held messages.
  auto start = std::chrono::steady_clock::now();
  relay->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(reader->Read(&m));
  EXPECT_FALSE(reader->Finish().ok());
  EXPECT_TRUE(eventually([&] { return peer.service.streamsCancelled == 1; }));
  // A second Close on a closed relay must do nothing.
  relay->Close();  // again: nothing happens
}

TEST(RelayDown, ServiceDownAnswersStatus14WithTheFixedMessage) {
  LogCapture logs;
  // deadPort returns a loopback port that was just freed and has no listener, so each upstream
  // connect is expected to fail.
  auto relay = mustStartRelay("127.0.0.1:" + std::to_string(deadPort()), true, logs.log);
  auto stub = Echo::NewStub(relayChannel(relay->Addr));
  for (int i = 0; i < 2; i++) {  // and again: the relay retries nothing but serves on
    grpc::ClientContext ctx;
    withDeadline(ctx);
    Msg req, reply;
    grpc::Status st = stub->Unary(&ctx, req, &reply);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(st.error_message(), unreachable);
  }
  // Find returns "" when no captured line holds every given part; the err= part requires the cause
  // to be logged.
  EXPECT_NE(logs.Find({"level=WARN", "msg=\"the login service could not be reached\"", "err="}), "");
}

TEST(RelayDown, ServiceDyingMidStreamEndsThatStreamWithoutTrailers) {
  GrpcPeer peer;
  // The relay reaches the peer through the cutter. Cut drops the connection mid-stream, and the
  // unary call at the end also goes through the cutter.
  TcpCutter cutter(peer.port());
  LogCapture logs;
  auto relay = mustStartRelay(cutter.addr(), true, logs.log);
  auto stub = Echo::NewStub(relayChannel(relay->Addr));

  peer.service.SetPacing(true);
  grpc::ClientContext ctx;
  withDeadline(ctx);
  StreamRequest req;
  req.set_count(1000);
  auto reader = stub->ServerStream(&ctx, req);
  Msg m;
  peer.service.Allow(1);
  ASSERT_TRUE(reader->Read(&m));
  cutter.Cut();
  EXPECT_FALSE(reader->Read(&m));
  grpc::Status st = reader->Finish();
  EXPECT_FALSE(st.ok());
  // Headers had already gone downstream, so a status made up by the relay would show as the
  // unreachable message.
  EXPECT_NE(st.error_message(), unreachable);  // headers had gone: no status was made up
  // Empty trailers mean the stream was broken off rather than finished with invented trailers.
  EXPECT_TRUE(ctx.GetServerTrailingMetadata().empty());
  EXPECT_NE(logs.Find({"level=WARN", "msg=\"the login stream broke\"", "err="}), "");

  // Others are served on: a fresh upstream connection carries the next call.
  grpc::ClientContext ctx2;
  withDeadline(ctx2);
  Msg req2, reply2;
  req2.set_payload("again");
  grpc::Status st2 = stub->Unary(&ctx2, req2, &reply2);
  ASSERT_TRUE(st2.ok()) << st2.error_message();
  EXPECT_EQ(reply2.payload(), "again");
}

// The false flag starts the relay with TLS upstream. Each call starts its own relay, which is
// dropped when call returns, so every call makes a fresh connection and handshake.
struct Tls : ::testing::Test {
  TempDir dir;
  LogCapture logs;

  // Writes the CA to ca.pem in the temp dir and returns its path; a later call overwrites the same
  // file.
  std::string trust(const TestPki& pki) {
    dir.Write("ca.pem", pki.caPem);
    return dir / "ca.pem";
  }
  grpc::Status call(const std::string& upstream, const std::string& trustFile) {
    relay::Options opts;
    opts.trustFile = trustFile;
    auto relay = mustStartRelay(upstream, false, logs.log, opts);
    auto stub = Echo::NewStub(relayChannel(relay->Addr));
    grpc::ClientContext ctx;
    withDeadline(ctx);
    Msg req, reply;
    req.set_payload("secure");
    grpc::Status st = stub->Unary(&ctx, req, &reply);
    if (st.ok()) EXPECT_EQ(reply.payload(), "secure");
    return st;
  }
};

TEST_F(Tls, VerifiedServiceByNameAndByAddress) {
  TestPki pki = makeTestPki({"localhost", "127.0.0.1"});
  GrpcPeer peer(&pki);
  std::string port = std::to_string(peer.port());
  grpc::Status st = call("localhost:" + port, trust(pki));
  EXPECT_TRUE(st.ok()) << st.error_message();
  st = call("127.0.0.1:" + port, trust(pki));
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_NE(logs.Find({"msg=\"login relay listening\"", "tls=true"}), "");
}

TEST_F(Tls, UntrustedOrMisnamedServiceIsUnreachable) {
  TestPki pki = makeTestPki({"localhost", "127.0.0.1"});
  GrpcPeer peer(&pki);
  std::string port = std::to_string(peer.port());
  // The system's store does not know the test CA.
  grpc::Status st = call("localhost:" + port, "");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message(), unreachable);

  // This CA is trusted, but its certificate names another host, so the call fails on the name
  // check alone.
  TestPki other = makeTestPki({"login.morrow.example"});
  GrpcPeer misnamed(&other);
  st = call("localhost:" + std::to_string(misnamed.port()), trust(other));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message(), unreachable);
}

TEST_F(Tls, CleartextServiceIsNotReachedOverTls) {
  GrpcPeer peer;  // speaks h2c only
  grpc::Status st = call(peer.addr(), "");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message(), unreachable);
}

// 1,000 streams open at once through one relay, over one upstream
// connection, all complete; afterwards no descriptor is left behind.
TEST(RelayLoad, ThousandConcurrentStreamsShareOneUpstreamConnection) {
  // 4 channels × 250 = 1000 calls. Spreading them over several client channels means streams from
  // several downstream connections must merge onto one upstream connection.
  constexpr int channels = 4, perChannel = 250, total = channels * perChannel;
  H2Peer::Answer answer;
  answer.headers = {{"content-type", "application/grpc"}};
  // A gRPC message prefix is a 1-byte compression flag and a 4-byte length, so five zero bytes
  // make one uncompressed empty message.
  answer.body = std::string("\0\0\0\0\0", 5);  // one empty message
  answer.trailers = {{"grpc-status", "0"}};
  answer.holdUntil = total;  // nobody is answered before all have arrived
  H2Peer peer(answer);
  {
    // gRPC keeps some descriptors of its own once used: let it make them now.
    GrpcPeer warm;
    LogCapture logs;
    auto relay = mustStartRelay(warm.addr(), true, logs.log);
    grpc::ClientContext ctx;
    withDeadline(ctx);
    Msg req, reply;
    ASSERT_TRUE(Echo::NewStub(relayChannel(relay->Addr))->Unary(&ctx, req, &reply).ok());
  }
  // Gives the warm-up relay's descriptors time to close before the baseline is counted.
  std::this_thread::sleep_for(200ms);
  int before = openDescriptors();
  {
    LogCapture logs;
    auto relay = mustStartRelay(peer.addr(), true, logs.log);
    grpc::CompletionQueue cq;
    // Each Call is heap-allocated so its address, used as the completion tag, stays fixed while
    // the calls vector grows.
    struct Call {
      grpc::ClientContext ctx;
      Msg reply;
      grpc::Status status;
      std::unique_ptr<grpc::ClientAsyncResponseReader<Msg>> rpc;
    };
    std::vector<std::unique_ptr<Echo::Stub>> stubs;
    for (int c = 0; c < channels; c++) stubs.push_back(Echo::NewStub(relayChannel(relay->Addr)));
    std::vector<std::unique_ptr<Call>> calls;
    Msg req;
    for (int i = 0; i < total; i++) {
      auto call = std::make_unique<Call>();
      withDeadline(call->ctx, 120s);
      call->rpc = stubs[i % channels]->AsyncUnary(&call->ctx, req, &cq);
      call->rpc->Finish(&call->reply, &call->status, call.get());
      calls.push_back(std::move(call));
    }
    int ok = 0;
    // Exactly one completion per call is expected; Next returning false would mean the queue shut
    // down early.
    for (int i = 0; i < total; i++) {
      void* tag;
      bool fine;
      ASSERT_TRUE(cq.Next(&tag, &fine));
      auto* call = static_cast<Call*>(tag);
      if (call->status.ok()) ok++;
      else ADD_FAILURE() << call->status.error_message();
    }
    EXPECT_EQ(ok, total);
    EXPECT_EQ(peer.requests().size(), static_cast<size_t>(total));
    // Because the peer answers nobody until all 1000 requests have arrived, one connection means
    // all 1000 streams were open on it at once.
    EXPECT_EQ(peer.connections(), 1);
    calls.clear();
    stubs.clear();
    relay->Close();
    // gRPC requires the queue to be shut down and drained until Next returns false before it is
    // destroyed; calls are freed first, and the relay is closed before that.
    cq.Shutdown();
    void* tag;
    bool fine;
    while (cq.Next(&tag, &fine)) {
    }
  }
  // Polled, since sockets closed by the relay and by gRPC may be released a little later.
  EXPECT_TRUE(eventually([&] { return openDescriptors() <= before; }))
      << openDescriptors() << " open, " << before << " before";
}

}  // namespace

// Binds port 0 on loopback, reads the port the system chose, and closes without listening. The
// returned port then refuses connects unless something else takes it in the meantime.
int deadPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

}  // namespace morrow::testsupport
