#include "relay/server.h"

#include <openssl/ssl.h>

#include <boost/asio/post.hpp>

#include "core/text.h"
#include "platform/inherit.h"
#include "relay/client.h"
#include "relay/upstream.h"

namespace morrow::relay {

namespace asio = boost::asio;
using asio::ip::tcp;

Server::Server(UpstreamConfig config, ClientLimits limits, core::Logger& log)
    : config_(std::move(config)),
      limits_(limits),
      log_(log),
      tls_(asio::ssl::context::tls_client),
      acceptor_(io_),
      acceptRetry_(io_) {}

Server::~Server() { Close(); }

core::Result<std::string> Server::Listen(const std::string& trustFile) {
  boost::system::error_code ec;
  tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor_.open(at.protocol(), ec);
  if (ec) return core::Fail(core::Errorf("listen tcp 127.0.0.1:0: {}", ec.message()));
  if (auto err = platform::keepFromChildren(acceptor_.native_handle()))
    return core::Fail(core::Errorf("listen tcp 127.0.0.1:0: {}", err));
  acceptor_.bind(at, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return core::Fail(core::Errorf("listen tcp 127.0.0.1:0: {}", ec.message()));
  auto port = acceptor_.local_endpoint(ec).port();
  if (ec) return core::Fail(core::Errorf("listen tcp 127.0.0.1:0: {}", ec.message()));

  SSL_CTX* ctx = tls_.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  static const unsigned char alpn[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(ctx, alpn, sizeof alpn);
  if (trustFile.empty())
    tls_.set_default_verify_paths(ec);
  else
    tls_.load_verify_file(trustFile, ec);
  if (ec) return core::Fail(core::Errorf("the certificate store: {}", ec.message()));
  return "127.0.0.1:" + std::to_string(port);
}

void Server::Run() {
  Accept();
  thread_ = std::thread([this] { io_.run(); });
}

void Server::Close() {
  std::lock_guard lock(closeMu_);
  if (!thread_.joinable()) return;
  asio::post(io_, [this] { Shutdown(); });
  thread_.join();
  // Every connection has ended with the thread, and their exchanges are
  // back on the spare list: what was kept for reuse goes now, not when the
  // last holder of the Relay lets go of it.
  spare_.clear();
  spare_.shrink_to_fit();
  pool_.Clear();
}

void Server::Accept() {
  acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
    if (closed_) return;
    if (ec) {
      // Out of descriptors or the like: try again shortly rather than spin.
      acceptRetry_.expires_after(std::chrono::milliseconds(50));
      acceptRetry_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec && !closed_) Accept();
      });
      return;
    }
    // A connection that programs started later could inherit is not served.
    const bool kept = !platform::keepFromChildren(socket.native_handle());
    if (kept && clients_.size() < limits_.maxConnections) {
      std::make_shared<ClientConn>(*this, std::move(socket))->Start();
    } else {
      // Full: the client hears at once rather than waiting in the backlog,
      // and no descriptor is held for it.
      boost::system::error_code ignored;
      socket.close(ignored);
    }
    Accept();
  });
}

void Server::Shutdown() {
  closed_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  acceptRetry_.cancel();
  // Clients first: their exchanges pass to the upstream connections, which
  // then free them as they close.
  std::vector<ClientConn*> clients(clients_.begin(), clients_.end());
  for (auto* c : clients) c->Shutdown();
  std::vector<Upstream*> upstreams(upstreams_.begin(), upstreams_.end());
  for (auto* u : upstreams) u->Shutdown();
  current_.reset();
}

Exchange* Server::NewExchange() {
  if (spare_.empty()) return new Exchange;
  Exchange* ex = spare_.back().release();
  spare_.pop_back();
  return ex;
}

void Server::FreeIfLoose(Exchange* ex) {
  if (ex->client || ex->upstream) return;
  ex->Reset(pool_);
  if (spare_.size() < 1024)
    spare_.emplace_back(ex);
  else
    delete ex;
}

void setUnreachable(Exchange* ex) {
  ex->reply = Exchange::Reply::Headers;
  ex->status = 200;
  ex->responseFields.Clear();
  ex->responseFields.Add("content-type", "application/grpc");
  ex->trailers.Clear();
  ex->trailers.Add("grpc-status", kUnreachableStatus);
  ex->trailers.Add("grpc-message", kUnreachableMessage);
  ex->responseEnded = true;
  ex->responseBroken = false;
}

void setBadGateway(Exchange* ex, BufferPool& pool, std::string_view text) {
  ex->reply = Exchange::Reply::Headers;
  ex->status = 502;
  ex->responseFields.Clear();
  ex->responseFields.Add("content-type", "text/plain; charset=utf-8");
  ex->trailers.Clear();
  text = text.substr(0, std::min(text.size(), ex->responseBody.space()));
  ex->responseBody.Write(pool, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  ex->responseEnded = true;
  ex->responseBroken = false;
}

void Server::Forward(Exchange* ex) {
  if (ex->path.empty() || (ex->path[0] != '/' && ex->path != "*")) {
    setBadGateway(ex, pool_, core::Errorf("invalid request path {}", core::Quote(ex->path)).Text());
    ex->client->ResponseReady(ex);
    return;
  }
  auto freshConnection = [this] {
    current_ = std::make_shared<Upstream>(*this);
    current_->Start();
  };
  if (!current_ || !current_->AcceptsStreams()) freshConnection();
  core::Error err = current_->Submit(ex);
  // A login call must never run twice, so the relay tries again only with a
  // request that provably never left it: Submit failed, which means nghttp2
  // queued nothing of it (the connection has run out of stream ids, or has
  // been told to go away), and no byte of it was written. Once Submit has
  // succeeded the request belongs to that connection, and whatever becomes
  // of it there (the connection lost, the stream refused or reset) ends in
  // an answer to the client, never in a second send.
  if (err && !current_->AcceptsStreams()) {
    freshConnection();
    err = current_->Submit(ex);
  }
  if (err) {
    setBadGateway(ex, pool_, err.Text());
    ex->client->ResponseReady(ex);
  }
}

}  // namespace morrow::relay
