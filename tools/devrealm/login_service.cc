#include "devrealm/login_service.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>

#include <deque>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "login.grpc.pb.h"

namespace morrow::devrealm {

namespace {

constexpr size_t kMaxSessions = 100;
constexpr int kMaxNews = 100;

class Service final : public morrow::standin::Login::Service {
 public:
  Service(Accounts& accounts, LogFn log) : accounts_(accounts), log_(std::move(log)) {}

  grpc::Status SignIn(grpc::ServerContext* ctx, const morrow::standin::SignInRequest* req,
                      morrow::standin::SignInReply* reply) override {
    // The ticket is only looked up, not used up.
    auto holder = accounts_.ticketHolder(req->ticket());
    if (!holder) {
      log_(fmt::format("login: SignIn refused: the launch ticket is not one this realm issued (client {})",
                       req->client()));
      return {grpc::StatusCode::UNAUTHENTICATED, "the launch ticket is not valid"};
    }
    // The atomic counter is bumped outside the lock and gives distinct names: session-1, session-2
    // and so on.
    std::string session = fmt::format("session-{}", ++serial_);
    {
      std::lock_guard lock(mu_);
      // At 100 sessions the oldest is dropped first, so the 101st sign-in forgets session-1.
      if (order_.size() >= kMaxSessions) {
        sessions_.erase(order_.front());
        order_.pop_front();
      }
      sessions_[session] = holder->username;
      order_.push_back(session);
    }
    log_(fmt::format("login: SignIn accepted: {} is in the game (client {}, {})", holder->username, req->client(),
                     metadata(ctx, "user-agent")));
    reply->set_session(session);
    return grpc::Status::OK;
  }

  grpc::Status News(grpc::ServerContext*, const morrow::standin::NewsRequest* req,
                    grpc::ServerWriter<morrow::standin::NewsItem>* writer) override {
    std::string who;
    {
      // The lock is held only to copy the name, so streaming runs without mu_.
      std::lock_guard lock(mu_);
      auto it = sessions_.find(req->session());
      if (it == sessions_.end()) return {grpc::StatusCode::UNAUTHENTICATED, "no session"};
      who = it->second;
    }
    // Negative counts give no items and large ones stop at 100: a count of 250 streams items 0 to
    // 99.
    int count = std::clamp(req->count(), 0, kMaxNews);
    for (int i = 0; i < count; ++i) {
      morrow::standin::NewsItem item;
      item.set_index(i);
      item.set_text(fmt::format("news {} for {} from the development realm", i, who));
      // Write fails once the stream is gone; the call ends then without logging.
      if (!writer->Write(item)) return {grpc::StatusCode::CANCELLED, "the reader left"};
    }
    log_(fmt::format("login: News streamed {} items to {}", count, who));
    return grpc::Status::OK;
  }

 private:
  // Returns an empty string when the key is absent; the metadata value is copied out of gRPC's
  // string reference.
  static std::string metadata(grpc::ServerContext* ctx, const std::string& key) {
    const auto& md = ctx->client_metadata();
    auto it = md.find(key);
    return it == md.end() ? std::string() : std::string(it->second.data(), it->second.size());
  }

  Accounts& accounts_;
  LogFn log_;
  std::atomic<uint64_t> serial_{0};
  std::mutex mu_;
  std::map<std::string, std::string> sessions_;  // session -> account name
  std::deque<std::string> order_;
};

}  // namespace

struct LoginServer::Impl {
  Impl(Accounts& a, LogFn l) : service(a, std::move(l)) {}
  // Declared before server, so the server, which points at the service, is destroyed first.
  Service service;
  std::unique_ptr<grpc::Server> server;
};

LoginServer::LoginServer(Accounts& accounts, LogFn log) : impl_(std::make_unique<Impl>(accounts, std::move(log))) {}

LoginServer::~LoginServer() { Stop(); }

// Asking for port 0 lets the system pick; the port actually bound is read back from selected into
// port_.
core::Error LoginServer::Start(uint16_t port) {
  grpc::ServerBuilder builder;
  int selected = 0;
  builder.AddListeningPort(fmt::format("127.0.0.1:{}", port), grpc::InsecureServerCredentials(), &selected);
  builder.RegisterService(&impl_->service);
  // 64 << 10 is 65536 bytes, the 64 KiB message limit.
  builder.SetMaxReceiveMessageSize(64 << 10);
  grpc::ResourceQuota quota("morrow-devrealm-login");
  quota.SetMaxThreads(8);
  builder.SetResourceQuota(quota);
  impl_->server = builder.BuildAndStart();
  // selected stays 0 when no port could be bound, even if a server object was built.
  if (!impl_->server || selected == 0) {
    return core::Errorf("the login service cannot listen on 127.0.0.1:{}", port);
  }
  port_ = static_cast<uint16_t>(selected);
  return {};
}

void LoginServer::Stop() {
  if (impl_->server) {
    // Calls still running get one second to finish; after reset a second Stop does nothing.
    impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    impl_->server.reset();
  }
}

}  // namespace morrow::devrealm
