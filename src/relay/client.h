// The relay's client side: one accepted connection from the game client (or
// any local HTTP client). The first bytes decide its protocol: the HTTP/2
// connection preface means prior-knowledge h2c; anything else is HTTP/1.1,
// whose requests are relayed as they are unless they ask to upgrade to h2c
// (and carry no body), in which case the connection switches to HTTP/2 with
// that request as stream 1.
//
// Its deadlines (ClientLimits), one at a time on one timer: a request's head
// must be whole within the header time from its first byte (the first head,
// or the h2c preface, from the connection's opening); a connection with no
// request under way is closed after the idle time (h2c with a GOAWAY); an
// HTTP/1.1 body that the relay waits for must make progress within the body
// time. A stream of an h2c connection may wait as long as it likes: a gRPC
// call may be quiet for long, and the connection cap bounds what such
// streams hold.
//
// The connection owns the exchanges of its requests; when a stream or the
// whole connection goes away before the upstream stream has ended, the
// exchange is handed to the upstream connection to be cancelled there.
//
// The class is written in three files: client.cc (the socket, the protocol
// choice and the connection's exchanges), client_h2.cc (HTTP/2) and
// client_http1.cc (HTTP/1.1).
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nghttp2/nghttp2.h>

#include "relay/exchange.h"
#include "relay/request_reader.h"

namespace morrow::relay {

class Server;

class ClientConn : public std::enable_shared_from_this<ClientConn> {
 public:
  ClientConn(Server& srv, boost::asio::ip::tcp::socket socket);
  ~ClientConn();

  void Start();
  // The relay is closing: drop the connection and every exchange at once.
  void Shutdown() { Teardown(); }

  // Called by the upstream side (on the relay's thread):
  // the reply's head is ready (ex->reply is Headers);
  void ResponseReady(Exchange* ex);
  // more response body, its end, or a break is in the exchange;
  void ResponseData(Exchange* ex);
  // n request body bytes have left the exchange for upstream.
  void RequestConsumed(Exchange* ex, size_t n);

 private:
  using tcp = boost::asio::ip::tcp;
  enum class Mode : uint8_t { Sniffing, Http1, Http2 };

  void Read();
  void MaybeRead();
  void OnRead(size_t n);
  void ScheduleFlush();
  void Flush();
  void OnWritten();

  // The connection's one deadline: what it is for, and Arm replaces any
  // other.
  enum class Deadline : uint8_t { None, Head, Idle, Body };
  void Arm(Deadline d);
  void Disarm();
  void OnDeadline();
  // With h2c: the idle deadline runs while no stream is open.
  void WatchIdle();
  // Ends the connection and lets go of every exchange.
  void Teardown();
  // Puts a new exchange on this connection's list.
  void Link(Exchange* ex);
  // The client side of `ex` is over: take it off the list, then hand it
  // upstream or free it.
  void Release(Exchange* ex);

  // HTTP/2 (client_h2.cc).
  void StartHttp2();
  void FeedHttp2();
  void SubmitResponse(Exchange* ex);
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame*, void*);
  static int OnHeader(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t,
                      const uint8_t*, size_t, uint8_t, void*);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame*, void*);
  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t, void*);
  static int OnStreamClose(nghttp2_session*, int32_t, uint32_t, void*);
  static ssize_t ReadResponseBody(nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*,
                                  nghttp2_data_source*, void*);

  // HTTP/1.1 (client_http1.cc).
  void FeedHttp1();
  bool BeginHttp1Request();
  bool UpgradeToHttp2(std::string_view settings);
  void WriteHttp1();
  void FinishHttp1Exchange();
  void RejectHttp1(int status);
  bool Http1WantsRead() const;

  Server& srv_;
  // The connection itself from Start to Teardown: at times (a full body
  // buffer, a response not yet begun) it waits with nothing in flight.
  std::shared_ptr<ClientConn> self_;
  tcp::socket socket_;
  boost::asio::steady_timer timer_;
  Deadline armed_ = Deadline::None;
  uint32_t timerRound_ = 0;  // tells a stale expiry from the current one
  Mode mode_ = Mode::Sniffing;
  nghttp2_session* session_ = nullptr;
  std::vector<uint8_t> in_;
  size_t inBegin_ = 0;
  size_t inEnd_ = 0;
  std::vector<uint8_t> out_;
  std::vector<nghttp2_nv> nv_;  // reused for every response head
  ExchangeList<&Exchange::clientLinks> exchanges_;  // of this connection

  // HTTP/1.1 state: one request at a time.
  RequestReader reader_;
  Exchange* h1ex_ = nullptr;
  unsigned version_ = 11;
  bool keepAlive_ = true;
  bool headRequest_ = false;
  bool chunked_ = false;     // the response body goes out chunked
  bool bodyAllowed_ = true;  // the response may have a body
  bool h1Finished_ = false;  // the response's last bytes are in out_

  bool reading_ = false;
  bool writing_ = false;
  bool flushPosted_ = false;
  bool closeAfterWrite_ = false;
  bool closed_ = false;
};

}  // namespace morrow::relay
