// The relay's upstream side: one HTTP/2 client connection to the login
// service (TLS with ALPN "h2", or prior-knowledge cleartext), shared by the
// streams of every client connection. Requests submitted while it connects
// wait in its session and go out once it is up; nghttp2 holds back streams
// beyond the service's concurrency limit until others end.
//
// The whole connect phase (lookup, connect, TLS handshake, the service's
// first SETTINGS) has a deadline; a service that accepts the connection and
// then says nothing fails it like one that refuses it.
//
// When the connection cannot be made, or is lost, every attached exchange
// that has no response yet gets the "unreachable" reply, and every one that
// is midway through its response ends without trailers. The connection then
// takes no new streams; the server makes a fresh one for the next request.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nghttp2/nghttp2.h>

#include "core/error.h"
#include "relay/exchange.h"

namespace morrow::relay {

class Server;

class Upstream : public std::enable_shared_from_this<Upstream> {
 public:
  explicit Upstream(Server& srv);
  ~Upstream();

  // Resolves, connects and (with TLS) shakes hands, then starts the
  // session; fails unless the service's SETTINGS arrive within the
  // connect deadline.
  void Start();
  // False once the connection failed, was told to go away or has closed.
  bool AcceptsStreams() const { return !failed_ && !goaway_ && !closed_; }

  // Opens an upstream stream for the exchange's request and attaches it.
  // An error means the request could not be built: nothing was attached,
  // queued or sent.
  core::Error Submit(Exchange* ex);
  // More request body bytes, or its end, wait in the exchange.
  void RequestDataReady(Exchange* ex);
  // n response body bytes have left ex->responseBody: grant window for them.
  void ResponseConsumed(Exchange* ex, size_t n);
  // The client is gone: cancel the upstream stream. The exchange now belongs
  // to this connection until its stream closes.
  void Abandon(Exchange* ex);
  // The relay is closing: close the socket and free every exchange left.
  void Shutdown();

 private:
  using tcp = boost::asio::ip::tcp;
  using Clock = std::chrono::steady_clock;

  // The steps of Start, each the handler of the one before.
  void OnResolved(const boost::system::error_code& ec, tcp::resolver::results_type results);
  void OnConnected(const boost::system::error_code& ec, const tcp::endpoint& peer);
  void OnHandshake(const boost::system::error_code& ec);
  void OnConnectDeadline();
  // The connection is up: send what waits, start reading and watching.
  void StartSession();
  void Read();
  void ScheduleFlush();
  void Flush();
  void ArmPing();
  void OnPingTimer();
  // The connection is unusable: every exchange is told, the socket closed.
  void Fail(const core::Error& err);
  void CloseSocket();
  void CloseIfIdle();
  void Attach(Exchange* ex);
  void Detach(Exchange* ex);
  // The upstream stream ended before its response did.
  void Lost(Exchange* ex, const core::Error& err);

  static int OnHeader(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t,
                      const uint8_t*, size_t, uint8_t, void*);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame*, void*);
  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t, void*);
  static int OnStreamClose(nghttp2_session*, int32_t, uint32_t, void*);
  static ssize_t ReadRequestBody(nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*,
                                 nghttp2_data_source*, void*);

  Server& srv_;
  tcp::resolver resolver_;
  boost::asio::ssl::stream<tcp::socket> stream_;
  boost::asio::steady_timer connectTimer_;
  boost::asio::steady_timer pingTimer_;
  nghttp2_session* session_ = nullptr;
  std::vector<uint8_t> in_;
  std::vector<uint8_t> out_;
  std::vector<nghttp2_nv> nv_;  // reused for every request head
  ExchangeList<&Exchange::upstreamLinks> attached_;
  Clock::time_point lastRead_;
  Clock::time_point pingSent_;
  bool tls_ = false;
  bool connected_ = false;  // the session may write
  bool ready_ = false;      // the service's first SETTINGS have come
  bool writing_ = false;
  bool flushPosted_ = false;
  bool pingOutstanding_ = false;
  bool failed_ = false;
  bool goaway_ = false;
  bool closed_ = false;
};

}  // namespace morrow::relay
