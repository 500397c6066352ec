/*
 * Implements the echo service that relay tests call through, and the server that hosts it. Unary
 * echoes the caller's x- metadata as initial metadata and sends fixed trailers. ServerStream sends
 * count messages, which Allow can gate through mu_ and cv_. Bidi echoes each message it reads.
 * GrpcPeer starts a cleartext or TLS server on a loopback port that the OS picks. Stop releases
 * any paced stream before shutting down. relayChannel builds the matching client side with no size
 * limits.
 */
#include "grpc_peer.h"

#include <chrono>

namespace morrow::testsupport {

using grpc::ServerContext;
using grpc::Status;
using relaytest::Msg;

Status EchoService::Unary(ServerContext* ctx, const Msg* req, Msg* reply) {
  // Only keys that start with x- are echoed, so metadata that gRPC or the relay adds under other
  // names is not sent back.
  for (const auto& [key, value] : ctx->client_metadata()) {
    std::string k(key.data(), key.size());
    if (k.starts_with("x-")) ctx->AddInitialMetadata(k, std::string(value.data(), value.size()));
  }
  // Three values under one key check that repeated trailers arrive in order. The key x-bin ends in
  // -bin, which gRPC needs for a value holding bytes such as 0x00 and 0xff.
  ctx->AddTrailingMetadata("x-trailer", "one");
  ctx->AddTrailingMetadata("x-trailer", "two");
  ctx->AddTrailingMetadata("x-trailer", "three");
  ctx->AddTrailingMetadata("x-bin", std::string("\x00\x01\xfe\xff", 4));
  // The trailers are added before this check, so a failed call carries them along with its status.
  if (req->payload() == "fail") return Status(grpc::StatusCode::FAILED_PRECONDITION, "told to fail");
  reply->set_seq(req->seq());
  reply->set_payload(req->payload());
  return Status::OK;
}

void EchoService::Allow(int upTo) {
  std::lock_guard lock(mu_);
  // allowed_ only grows, so a smaller upTo that comes late does not take back permission already
  // given.
  if (upTo > allowed_) allowed_ = upTo;
  cv_.notify_all();
}

Status EchoService::ServerStream(ServerContext* ctx, const relaytest::StreamRequest* req,
                                 grpc::ServerWriter<Msg>* writer) {
  streamsStarted++;
  std::string payload(req->size(), 'p');
  for (int i = 0; i < req->count(); i++) {
    if (pacing_) {
      std::unique_lock lock(mu_);
      // Message i waits until allowed_ > i; for example, after Allow(3), messages 0, 1 and 2 go
      // out. The 20 ms timed wait lets the loop notice a cancelled call, because cancelling does
      // not notify cv_.
      while (allowed_ <= i) {
        if (ctx->IsCancelled()) {
          streamsCancelled++;
          return Status::CANCELLED;
        }
        cv_.wait_for(lock, std::chrono::milliseconds(20));
      }
    }
    Msg m;
    m.set_seq(i);
    m.set_payload(payload);
    // A failed Write means the client side is gone, so it counts as a cancelled stream.
    if (!writer->Write(m)) {
      streamsCancelled++;
      return Status::CANCELLED;
    }
  }
  ctx->AddTrailingMetadata("x-count", std::to_string(req->count()));
  return Status::OK;
}

Status EchoService::Bidi(ServerContext* ctx, grpc::ServerReaderWriter<Msg, Msg>* stream) {
  Msg m;
  int n = 0;
  while (stream->Read(&m)) {
    n++;
    if (!stream->Write(m)) break;
  }
  // x-seen reports how many messages were read, including one whose echo could not be written.
  ctx->AddTrailingMetadata("x-seen", std::to_string(n));
  return Status::OK;
}

GrpcPeer::GrpcPeer(const TestPki* pki) {
  grpc::ServerBuilder builder;
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (pki) {
    grpc::SslServerCredentialsOptions opts;
    opts.pem_key_cert_pairs.push_back({pki->keyPem, pki->certPem});
    creds = grpc::SslServerCredentials(opts);
  }
  // Port 0 lets the OS choose a port, and BuildAndStart stores the chosen number in port_.
  builder.AddListeningPort("127.0.0.1:0", creds, &port_);
  // -1 removes the limit in both directions, so tests can push messages of any size.
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  builder.RegisterService(&service);
  server_ = builder.BuildAndStart();
}

GrpcPeer::~GrpcPeer() { Stop(); }

void GrpcPeer::Stop() {
  if (!server_) return;
  // Permission far past any count frees a paced ServerStream at once, so Shutdown does not wait
  // out its 1-second deadline on it.
  service.Allow(1 << 30);
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  server_->Wait();
  // After the reset, a second Stop (for example the destructor's, after an explicit call) returns
  // at once.
  server_.reset();
}

std::shared_ptr<grpc::Channel> relayChannel(const std::string& addr) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  // A local subchannel pool keeps this channel from reusing a connection that another channel in
  // the process opened.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), args);
}

}  // namespace morrow::testsupport
