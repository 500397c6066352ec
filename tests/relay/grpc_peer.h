// A real gRPC login service for relay tests, running in the test process so
// that tests can pace and observe its side of each call.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <grpcpp/grpcpp.h>

#include "relay_test.grpc.pb.h"
#include "test_certs.h"

namespace morrow::testsupport {

class EchoService final : public relaytest::Echo::Service {
 public:
  grpc::Status Unary(grpc::ServerContext* ctx, const relaytest::Msg* req,
                     relaytest::Msg* reply) override;
  grpc::Status ServerStream(grpc::ServerContext* ctx, const relaytest::StreamRequest* req,
                            grpc::ServerWriter<relaytest::Msg>* writer) override;
  grpc::Status Bidi(grpc::ServerContext* ctx,
                    grpc::ServerReaderWriter<relaytest::Msg, relaytest::Msg>* stream) override;

  // With pacing on, ServerStream sends message i only once Allow(i + 1) has
  // been called, so a test proves each message arrived before the next left.
  void SetPacing(bool on) { pacing_ = on; }
  void Allow(int upTo);

  std::atomic<int> streamsCancelled{0};
  std::atomic<int> streamsStarted{0};

 private:
  std::atomic<bool> pacing_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  int allowed_ = 0;
};

class GrpcPeer {
 public:
  // A server on 127.0.0.1 and a port of its own; TLS with `pki` when given.
  explicit GrpcPeer(const TestPki* pki = nullptr);
  ~GrpcPeer();

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  void Stop();

  EchoService service;

 private:
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

// A cleartext channel to `addr` with no message-size limits and a
// connection of its own (not shared with other channels).
std::shared_ptr<grpc::Channel> relayChannel(const std::string& addr);

}  // namespace morrow::testsupport
