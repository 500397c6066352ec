// The relay's machinery behind `Relay`: one io_context on one thread of its
// own, the listener, the upstream connections and the client connections.
//
// Every object here lives on that thread. The upstream connection is shared
// by the streams of every client connection, so keeping all of them on one
// thread lets an exchange pass bytes between the two sessions with no lock;
// one thread also outruns a loopback peer comfortably.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/error.h"
#include "core/log.h"
#include "relay/buffer.h"
#include "relay/exchange.h"

namespace morrow::relay {

class ClientConn;
class Upstream;

struct UpstreamConfig {
  std::string upstream;  // the setting's text, "host:port"
  std::string host;      // before the first ":", the TLS server name
  std::string port;      // after it ("443" when there is none)
  bool plaintext = false;
  std::chrono::milliseconds pingIdle{30000};  // silence before a PING
  std::chrono::milliseconds pingWait{15000};  // time to answer it
  std::chrono::milliseconds connectTimeout{10000};  // start to first SETTINGS
};

// What a client connection may take of the relay (see relay::Options).
struct ClientLimits {
  std::chrono::milliseconds headerTimeout{10000};
  std::chrono::milliseconds idleTimeout{120000};
  std::chrono::milliseconds bodyTimeout{30000};
  size_t maxConnections = 32;
};

class Server {
 public:
  Server(UpstreamConfig config, ClientLimits limits, core::Logger& log);
  ~Server();

  // Prepares TLS (the system's store, or `trustFile`) and listens on
  // 127.0.0.1:0; returns the address text.
  core::Result<std::string> Listen(const std::string& trustFile);
  // Starts the thread that serves until Shutdown.
  void Run();
  // Closes everything at once, joins the thread and frees the exchanges and
  // buffers kept for reuse.
  void Close();

  boost::asio::io_context& io() { return io_; }
  boost::asio::ssl::context& tls() { return tls_; }
  const UpstreamConfig& config() const { return config_; }
  const ClientLimits& limits() const { return limits_; }
  core::Logger& log() { return log_; }
  BufferPool& pool() { return pool_; }

  // Sends an exchange whose request head is complete upstream, over the
  // shared connection (made anew when there is none or it is spent). When the
  // request cannot be built the exchange gets a 502 reply instead. A request
  // is tried on a second connection only when the first refused to take it
  // at all; one that was taken is never sent again.
  void Forward(Exchange* ex);

  // Exchanges come from a free list so that a busy relay reuses them (and
  // their header storage) instead of allocating per request.
  Exchange* NewExchange();
  // Returns an exchange that neither side holds any more to the free list.
  void FreeIfLoose(Exchange* ex);

  // Registration, so that Close reaches every connection and the count of
  // client connections is known. A client connection is on the list from
  // its making until its teardown.
  void Add(ClientConn* c) { clients_.insert(c); }
  void Remove(ClientConn* c) { clients_.erase(c); }
  void Add(Upstream* u) { upstreams_.insert(u); }
  void Remove(Upstream* u) { upstreams_.erase(u); }

 private:
  void Accept();
  void Shutdown();

  UpstreamConfig config_;
  ClientLimits limits_;
  core::Logger& log_;
  boost::asio::io_context io_{1};
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer acceptRetry_;
  BufferPool pool_;
  std::vector<std::unique_ptr<Exchange>> spare_;
  std::shared_ptr<Upstream> current_;
  std::unordered_set<ClientConn*> clients_;
  std::unordered_set<Upstream*> upstreams_;
  std::mutex closeMu_;
  std::thread thread_;
  bool closed_ = false;  // the relay's thread only
};

// The texts of the reply a client gets when the service cannot be reached.
inline constexpr std::string_view kUnreachableStatus = "14";
inline constexpr std::string_view kUnreachableMessage =
    "the Oru: Morrow login service is unreachable";

// Fills the exchange's reply with the fixed "unreachable" gRPC answer: 200,
// "application/grpc", no body, trailers Grpc-Status 14 and its message.
void setUnreachable(Exchange* ex);
// Fills the exchange's reply with 502 and `text` as a plain-text body.
void setBadGateway(Exchange* ex, BufferPool& pool, std::string_view text);

}  // namespace morrow::relay
