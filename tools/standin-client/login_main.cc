// A test login service: the realm's login service as the stand-in game
// client expects it, on cleartext HTTP/2 at 127.0.0.1.
//
//   standin-login --magic-key=K --magic-val=V [--ticket=T] [--record=PATH] [--stdin-exit]
//
// Prints "listening 127.0.0.1:PORT" on its first line of output once it
// serves. Every call must carry the metadata K: V and SignIn a ticket (T
// exactly, when given; else any non-empty one), or it is refused with
// UNAUTHENTICATED. Each call appends one line to PATH:
//   SignIn ticket=<ticket> magic=<value> user-agent=<user agent>
//   News session=<session> count=<n>
// It serves until SIGTERM or SIGINT, or, with --stdin-exit, until its
// standard input ends (so it goes away with the test that started it).
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "login.grpc.pb.h"

namespace {

struct Options {
  std::string magicKey, magicVal, ticket, record;
  bool stdinExit = false;
};

class LoginService final : public morrow::standin::Login::Service {
 public:
  explicit LoginService(Options opt) : opt_(std::move(opt)) {}

  grpc::Status SignIn(grpc::ServerContext* ctx, const morrow::standin::SignInRequest* req,
                      morrow::standin::SignInReply* reply) override {
    std::string magic = metadata(ctx, opt_.magicKey);
    record("SignIn ticket=" + req->ticket() + " magic=" + magic +
           " user-agent=" + metadata(ctx, "user-agent"));
    if (auto st = checkMagic(magic); !st.ok()) return st;
    if (req->ticket().empty() || (!opt_.ticket.empty() && req->ticket() != opt_.ticket)) {
      return {grpc::StatusCode::UNAUTHENTICATED, "the launch ticket is not valid"};
    }
    reply->set_session("session-" + std::to_string(++sessions_));
    return grpc::Status::OK;
  }

  grpc::Status News(grpc::ServerContext* ctx, const morrow::standin::NewsRequest* req,
                    grpc::ServerWriter<morrow::standin::NewsItem>* writer) override {
    record("News session=" + req->session() + " count=" + std::to_string(req->count()));
    if (auto st = checkMagic(metadata(ctx, opt_.magicKey)); !st.ok()) return st;
    if (req->session().empty()) return {grpc::StatusCode::UNAUTHENTICATED, "no session"};
    for (int i = 0; i < req->count(); ++i) {
      morrow::standin::NewsItem item;
      item.set_index(i);
      item.set_text("news " + std::to_string(i));
      if (!writer->Write(item)) return {grpc::StatusCode::CANCELLED, "the reader left"};
    }
    return grpc::Status::OK;
  }

 private:
  static std::string metadata(grpc::ServerContext* ctx, const std::string& key) {
    const auto& md = ctx->client_metadata();
    auto it = md.find(key);
    return it == md.end() ? std::string() : std::string(it->second.data(), it->second.size());
  }
  grpc::Status checkMagic(const std::string& value) const {
    if (value != opt_.magicVal) return {grpc::StatusCode::UNAUTHENTICATED, "wrong client metadata"};
    return grpc::Status::OK;
  }
  void record(const std::string& line) {
    if (opt_.record.empty()) return;
    std::lock_guard lock(mu_);
    std::ofstream out(opt_.record, std::ios::app);
    out << line << "\n";
  }

  const Options opt_;
  std::mutex mu_;
  std::atomic<int> sessions_{0};
};

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::string_view name, std::string& out) {
      if (!a.starts_with(name)) return false;
      out = std::string(a.substr(name.size()));
      return true;
    };
    if (value("--magic-key=", opt.magicKey) || value("--magic-val=", opt.magicVal) ||
        value("--ticket=", opt.ticket) || value("--record=", opt.record)) {
      continue;
    }
    if (a == "--stdin-exit") {
      opt.stdinExit = true;
      continue;
    }
    std::fprintf(stderr, "standin-login: unknown argument %s\n", argv[i]);
    return 2;
  }
  if (opt.magicKey.empty()) {
    std::fprintf(stderr, "standin-login: --magic-key is required\n");
    return 2;
  }

  // Signals are taken by sigwait below, on this thread only.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  LoginService service(opt);
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "standin-login: could not listen\n");
    return 1;
  }
  std::printf("listening 127.0.0.1:%d\n", port);
  std::fflush(stdout);

  if (opt.stdinExit) {
    std::thread([] {
      char buf[256];
      while (::read(0, buf, sizeof buf) > 0) {
      }
      ::kill(::getpid(), SIGTERM);
    }).detach();
  }
  int sig = 0;
  sigwait(&stop, &sig);
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  return 0;
}
