/*
 * Drives one HTTP/2 client connection to the login service through a chain of asio handlers: Start
 * resolves, connects and, with TLS, shakes hands, then StartSession begins the read loop, the
 * write loop and the ping watch. Bytes read are fed to the nghttp2 session, whose static callbacks
 * route headers, body chunks and stream closes to the Exchange stored as each stream's user data,
 * and on to its client. Every handler holds a shared_ptr to the connection and returns early once
 * closed_ is set, while failed_ stops new work and Fail or CloseIfIdle tell each attached exchange
 * before the socket closes.
 */
#include "relay/upstream.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>

#include "core/text.h"
#include "platform/inherit.h"
#include "relay/client.h"
#include "relay/server.h"

namespace morrow::relay {

namespace asio = boost::asio;
using boost::beast::bind_front_handler;
using core::Errorf;

namespace {

// Bytes gathered from nghttp2 before one socket write.
constexpr size_t writeBatch = 64 * 1024;

// System messages read "Connection refused"; our error texts are lowercase.
std::string lowerFirst(std::string text) {
  // Only an ASCII capital first letter is lowered, so "Connection refused" becomes "connection
  // refused"; empty or already lowercase text comes back unchanged.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// Builds the callback table; the constructor keeps the result in a function-local static shared by
// every connection, so it is built once and never freed.
nghttp2_session_callbacks* upstreamCallbacks(
    nghttp2_on_header_callback onHeader, nghttp2_on_frame_recv_callback onFrame,
    nghttp2_on_data_chunk_recv_callback onData, nghttp2_on_stream_close_callback onClose) {
  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrame);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onClose);
  return cbs;
}

}  // namespace

// The session is created and its SETTINGS queued before any socket exists; they wait in nghttp2
// until StartSession's first Flush. TLS is used unless the configuration asks for plaintext.
Upstream::Upstream(Server& srv)
    : srv_(srv),
      resolver_(srv.io()),
      stream_(srv.io(), srv.tls()),
      connectTimer_(srv.io()),
      pingTimer_(srv.io()),
      in_(64 * 1024),
      tls_(!srv.config().plaintext) {
  static nghttp2_session_callbacks* const cbs =
      upstreamCallbacks(&OnHeader, &OnFrameRecv, &OnDataChunk, &OnStreamClose);
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  // Window is granted only for bytes that reach the client (see Ring).
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // `this` becomes the user pointer that the static callbacks cast back to Upstream.
  nghttp2_session_client_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  // Push is refused, each stream's initial window is kBufferSize, and the header list cap matches
  // kMaxHeaderList, which OnHeader enforces as well.
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kBufferSize)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kMaxHeaderList)},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // Sets the connection-level window (stream 0) apart from the per-stream window given in
  // SETTINGS.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  // A batch can pass writeBatch by the last chunk appended, so the extra room spares most batches
  // a reallocation.
  out_.reserve(writeBatch + 16 * 1024);
  srv_.Add(this);
}

// Runs once no handler holds a shared_ptr; exchanges still attached are detached without telling
// their clients and freed by the server if nothing else owns them. The session is deleted only
// after, since Detach may still consume window on it.
Upstream::~Upstream() {
  while (Exchange* ex = attached_.front()) {
    Detach(ex);
    srv_.FreeIfLoose(ex);
  }
  nghttp2_session_del(session_);
  srv_.Remove(this);
}

// Start -> OnResolved -> OnConnected -> (with TLS) OnHandshake -> StartSession,
// then the service's first SETTINGS (OnFrameRecv), all before the connect
// deadline. Each step holds the connection alive through its handler and
// stops when the relay closed it meanwhile.

void Upstream::Start() {
  const auto& cfg = srv_.config();
  connectTimer_.expires_after(cfg.connectTimeout);
  // A cancelled timer completes with an error, so only a real expiry reaches OnConnectDeadline.
  connectTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec) self->OnConnectDeadline();
  });
  resolver_.async_resolve(cfg.host, cfg.port,
                          bind_front_handler(&Upstream::OnResolved, shared_from_this()));
}

void Upstream::OnResolved(const boost::system::error_code& ec,
                          tcp::resolver::results_type results) {
  // CloseSocket cancels the lookup, but a completion may already be queued; closed_ catches it.
  if (closed_) return;
  if (ec) return Fail(Errorf("lookup {}: {}", srv_.config().host, lowerFirst(ec.message())));
  // async_connect tries the resolved endpoints in order until one connects.
  asio::async_connect(stream_.next_layer(), results,
                      bind_front_handler(&Upstream::OnConnected, shared_from_this()));
}

void Upstream::OnConnected(const boost::system::error_code& ec, const tcp::endpoint&) {
  if (closed_) return;
  const auto& cfg = srv_.config();
  if (ec) return Fail(Errorf("dial tcp {}: {}", cfg.upstream, lowerFirst(ec.message())));
  if (auto err = platform::keepFromChildren(stream_.next_layer().native_handle()))
    return Fail(Errorf("dial tcp {}: {}", cfg.upstream, err));
  boost::system::error_code ignored;
  // Failing to disable Nagle is not fatal, so its error is ignored.
  stream_.next_layer().set_option(tcp::no_delay(true), ignored);
  if (!tls_) return StartSession();

  SSL* ssl = stream_.native_handle();
  boost::system::error_code notIp;
  // Success means cfg.host is a literal address; an error (notIp) means a host name, which gets
  // SNI and name checking instead.
  asio::ip::make_address(cfg.host, notIp);
  if (notIp) {
    SSL_set_tlsext_host_name(ssl, cfg.host.c_str());
    SSL_set1_host(ssl, cfg.host.c_str());
  } else {
    // An address is checked against the certificate's IP entries and, as
    // TLS asks, never sent as a server name.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), cfg.host.c_str());
  }
  // With the name or address set above, the handshake fails unless the peer's certificate matches
  // it.
  stream_.set_verify_mode(asio::ssl::verify_peer);
  stream_.async_handshake(asio::ssl::stream_base::client,
                          bind_front_handler(&Upstream::OnHandshake, shared_from_this()));
}

void Upstream::OnHandshake(const boost::system::error_code& ec) {
  if (closed_) return;
  if (ec)
    return Fail(Errorf("tls handshake with {}: {}", srv_.config().upstream,
                       lowerFirst(ec.message())));
  // With no ALPN result both stay empty, giving an empty view that fails the "h2" check.
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(stream_.native_handle(), &proto, &len);
  std::string_view alpn(reinterpret_cast<const char*>(proto), len);
  if (alpn != "h2")
    return Fail(Errorf("unexpected ALPN protocol {}; want \"h2\"", core::Quote(alpn)));
  StartSession();
}

void Upstream::OnConnectDeadline() {
  // A deadline that fires after the first SETTINGS (a cancel racing the expiry) is ignored through
  // ready_.
  if (closed_ || ready_) return;
  const auto& cfg = srv_.config();
  Fail(Errorf("the login service at {} did not answer within {} ms", cfg.upstream,
              cfg.connectTimeout.count()));
}

// connected_ lets Flush write; this first Flush sends the preface, SETTINGS and any requests
// submitted while connecting. lastRead_ starts now so the idle ping counts from here.
void Upstream::StartSession() {
  connected_ = true;
  lastRead_ = Clock::now();
  Flush();
  Read();
  ArmPing();
}

void Upstream::Read() {
  // Each completion feeds the bytes to nghttp2, writes what that produced, checks whether the
  // connection is done, then reads again; one read is pending at a time and the captured
  // shared_ptr keeps the connection alive across the loop.
  auto onRead = [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
    if (self->closed_) return;
    if (ec) {
      // A plain EOF and a TLS stream ending without close_notify are both reported as the service
      // closing.
      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
        return self->Fail(core::Error::New("the login service closed the connection"));
      return self->Fail(
          Errorf("the connection to the login service broke: {}", lowerFirst(ec.message())));
    }
    self->lastRead_ = Clock::now();
    // mem_recv runs the callbacks synchronously, so clients may already have been told of headers,
    // data or closes when it returns.
    ssize_t rv = nghttp2_session_mem_recv(self->session_, self->in_.data(), n);
    if (rv < 0) return self->Fail(Errorf("http2: {}", nghttp2_strerror(static_cast<int>(rv))));
    self->Flush();
    // Flush can fail the connection, and CloseIfIdle can close it, so each is checked before going
    // on.
    if (self->closed_) return;
    self->CloseIfIdle();
    if (self->closed_) return;
    self->Read();
  };
  if (tls_)
    stream_.async_read_some(asio::buffer(in_), std::move(onRead));
  else
    stream_.next_layer().async_read_some(asio::buffer(in_), std::move(onRead));
}

// Coalesces many wakeups in one turn of the io loop into one posted Flush. Nothing is posted while
// a write is pending, since its completion flushes again, nor before the connection is up, since
// StartSession flushes.
void Upstream::ScheduleFlush() {
  if (flushPosted_ || writing_ || !connected_ || closed_) return;
  flushPosted_ = true;
  asio::post(srv_.io(), [self = shared_from_this()] {
    // Cleared before flushing so a later wakeup can post again.
    self->flushPosted_ = false;
    self->Flush();
  });
}

// Gathers frames until at least writeBatch bytes or nothing more, then writes them in one
// async_write; writing_ keeps out_ untouched until the write completes. For example, four
// 16393-byte DATA frames total 65572 bytes and end the batch. The completion flushes again, so the
// loop ends only when nghttp2 has nothing to send.
void Upstream::Flush() {
  if (!connected_ || writing_ || closed_) return;
  out_.clear();
  while (out_.size() < writeBatch) {
    const uint8_t* data;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    // A negative result is a session error and fails the whole connection.
    if (n < 0) return Fail(Errorf("http2: {}", nghttp2_strerror(static_cast<int>(n))));
    if (n == 0) break;
    out_.insert(out_.end(), data, data + n);
  }
  // Nothing to send is the moment to check whether the connection has ended.
  if (out_.empty()) return CloseIfIdle();
  writing_ = true;
  auto onWrite = [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
    // Cleared before the closed_ check so the flag never stays set.
    self->writing_ = false;
    if (self->closed_) return;
    if (ec)
      return self->Fail(
          Errorf("the connection to the login service broke: {}", lowerFirst(ec.message())));
    self->Flush();
  };
  if (tls_)
    asio::async_write(stream_, asio::buffer(out_), std::move(onWrite));
  else
    asio::async_write(stream_.next_layer(), asio::buffer(out_), std::move(onWrite));
}

void Upstream::ArmPing() {
  // With a ping pending the timer fires pingWait after it was sent; otherwise pingIdle after the
  // last read, e.g. pingIdle 30 s and a read at t=100 s arm it for t=130 s. expires_at cancels the
  // earlier wait, whose handler then sees an error.
  auto at = pingOutstanding_ ? pingSent_ + srv_.config().pingWait
                             : lastRead_ + srv_.config().pingIdle;
  pingTimer_.expires_at(at);
  pingTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec || self->closed_) return;
    self->OnPingTimer();
  });
}

void Upstream::OnPingTimer() {
  auto now = Clock::now();
  if (pingOutstanding_) {
    // Any read since the ping counts as an answer; only total silence fails the connection.
    if (lastRead_ < pingSent_)
      return Fail(core::Error::New("the login service did not answer a ping"));
    pingOutstanding_ = false;
  }
  // Reads move lastRead_ without re-arming, so a timer that fires early just re-arms for the later
  // moment.
  if (now - lastRead_ >= srv_.config().pingIdle) {
    nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
    pingOutstanding_ = true;
    pingSent_ = now;
    Flush();
    // Flush can fail the connection, and then no timer may be armed again.
    if (closed_) return;
  }
  ArmPing();
}

void Upstream::Fail(const core::Error& err) {
  // failed_ is set before clients are told, so the connection takes no new work meanwhile and a
  // second Fail is ignored.
  if (failed_ || closed_) return;
  failed_ = true;
  while (Exchange* ex = attached_.front()) Lost(ex, err);
  CloseSocket();
}

// Cancels every pending operation; their handlers then see an error or closed_. The session stays
// until the destructor, once the last handler drops its reference.
void Upstream::CloseSocket() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ignored;
  resolver_.cancel();
  connectTimer_.cancel();
  pingTimer_.cancel();
  stream_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.next_layer().close(ignored);
}

void Upstream::CloseIfIdle() {
  if (closed_ || writing_) return;
  // The connection is finished when the service sent GOAWAY and no exchange remains, or when
  // nghttp2 wants neither to read nor to write. A pending write defers the check to its
  // completion's Flush.
  bool spent = goaway_ && attached_.empty();
  bool over = !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_);
  if (!spent && !over) return;
  failed_ = true;  // no new streams from here on
  while (Exchange* ex = attached_.front())
    Lost(ex, core::Error::New("the login service ended the connection"));
  CloseSocket();
}

// Unlike Fail, the exchanges are freed without any reply to their clients.
void Upstream::Shutdown() {
  failed_ = true;
  while (Exchange* ex = attached_.front()) {
    Detach(ex);
    srv_.FreeIfLoose(ex);
  }
  CloseSocket();
}

void Upstream::Attach(Exchange* ex) {
  // The loops that empty attached_ always take the front until none is left, so insertion order
  // does not matter.
  ex->upstream = this;
  attached_.PushFront(ex);
}

void Upstream::Detach(Exchange* ex) {
  attached_.Remove(ex);
  // Clearing the link makes later RequestDataReady, ResponseConsumed and Abandon calls for this
  // exchange fall through their upstream check.
  ex->upstream = nullptr;
  ex->upstreamDeferred = false;
  // After a failure or close the session is not used again.
  if (!failed_ && !closed_) {
    // Body bytes still in the ring (or dropped with an abandoned stream)
    // count against the
    // connection's window; the stream's own window is gone with it.
    if (!ex->responseBody.empty())
      nghttp2_session_consume_connection(session_, ex->responseBody.size());
  }
  if (ex->client && ex->requestBuffered()) {
    // The request's rest has nowhere to go: give the client its window back.
    ex->client->RequestConsumed(ex, ex->DropRequestBody(srv_.pool()));
  }
}

void Upstream::Lost(Exchange* ex, const core::Error& err) {
  Detach(ex);
  // Outcome depends on how far the response got: with no client the exchange is freed, a finished
  // response needs nothing, no headers yet means the unreachable reply, otherwise the body ends
  // marked broken.
  if (!ex->client) return srv_.FreeIfLoose(ex);
  if (ex->responseEnded) return;
  if (ex->reply == Exchange::Reply::Waiting) {
    srv_.log().Warn("the login service could not be reached", {{"err", err}});
    setUnreachable(ex);
    ex->client->ResponseReady(ex);
    return;
  }
  srv_.log().Warn("the login stream broke", {{"err", err}});
  ex->responseEnded = true;
  ex->responseBroken = true;
  ex->client->ResponseData(ex);
}

core::Error Upstream::Submit(Exchange* ex) {
  const auto& cfg = srv_.config();
  nv_.clear();
  nv_.push_back(Headers::Nv(":method", ex->method));
  // Pseudo-header fields come first, as HTTP/2 requires before regular fields.
  nv_.push_back(Headers::Nv(":scheme", cfg.plaintext ? "http" : "https"));
  nv_.push_back(Headers::Nv(":authority", cfg.upstream));
  nv_.push_back(Headers::Nv(":path", ex->path));
  ex->fields.AppendTo(nv_);
  // "trailers" is the only TE value HTTP/2 allows.
  nv_.push_back(Headers::Nv("te", "trailers"));
  nghttp2_data_provider body;
  body.source.ptr = ex;
  body.read_callback = &ReadRequestBody;
  // A request that already ended with nothing buffered, such as a bodiless GET, goes out as
  // HEADERS with END_STREAM.
  bool hasBody = !(ex->requestEnded && ex->requestBuffered() == 0);
  // The exchange becomes the stream's user data, which every callback looks up by stream id.
  int32_t id = nghttp2_submit_request(session_, nullptr, nv_.data(), nv_.size(),
                                      hasBody ? &body : nullptr, ex);
  if (id < 0) {
    // With stream ids used up, AcceptsStreams turns false so no further request is given to this
    // connection.
    if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) goaway_ = true;
    return Errorf("the request could not be made: {}", nghttp2_strerror(id));
  }
  ex->upstreamStream = id;
  // Only a successful submit attaches; before the connection is up ScheduleFlush does nothing and
  // the request waits in the session.
  Attach(ex);
  ScheduleFlush();
  return {};
}

void Upstream::RequestDataReady(Exchange* ex) {
  if (ex->upstream != this || closed_) return;
  // nghttp2 calls ReadRequestBody again only after a deferred stream is resumed.
  if (ex->upstreamDeferred) {
    ex->upstreamDeferred = false;
    nghttp2_session_resume_data(session_, ex->upstreamStream);
  }
  ScheduleFlush();
}

void Upstream::ResponseConsumed(Exchange* ex, size_t n) {
  if (ex->upstream != this || failed_ || closed_) return;
  // Credits n bytes to both the stream and the connection window.
  nghttp2_session_consume(session_, ex->upstreamStream, n);
  ScheduleFlush();
}

void Upstream::Abandon(Exchange* ex) {
  if (ex->upstream != this) return;
  ex->client = nullptr;
  // With the connection already failed or closed there is no stream to cancel, so the exchange is
  // freed at once.
  if (failed_ || closed_) {
    Detach(ex);
    return srv_.FreeIfLoose(ex);
  }
  // The exchange stays attached until nghttp2 reports the stream closed, so
  // no callback can meet a freed exchange.
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, ex->upstreamStream, NGHTTP2_CANCEL);
  // With no client, ReadRequestBody only defers, so the dropped body is never sent.
  ex->DropRequestBody(srv_.pool());
  ScheduleFlush();
}

// nghttp2 callbacks. They run inside mem_recv/mem_send of this session; they
// may touch other sessions (the clients') but never call back into this one
// beyond submit/consume/resume, which nghttp2 allows.

int Upstream::OnHeader(nghttp2_session* session, const nghttp2_frame* frame,
                            const uint8_t* name, size_t namelen, const uint8_t* value,
                            size_t valuelen, uint8_t, void*) {
  // Only HEADERS frames carry response fields; push was refused in SETTINGS.
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* ex = static_cast<Exchange*>(
      nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  // An abandoned exchange's fields are ignored while its reset goes out.
  if (!ex || !ex->client) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  // The response's head and its trailers have the client side's cap each.
  ex->blockSize += fieldSize(n, v);
  // For instance, with a cap of 16384 a field that brings the block to 16400 resets the stream.
  if (ex->blockSize > kMaxHeaderList) {
    // The stream is reset; its close reports the exchange lost.
    ex->blockTooLarge = true;
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                              NGHTTP2_ENHANCE_YOUR_CALM);
    // Fails only this stream rather than the whole session.
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  // Once the reply has headers, any further block is trailers.
  if (ex->reply != Exchange::Reply::Waiting) {
    ex->trailers.Add(n, v);
    return 0;
  }
  if (n == ":status") {
    int status = 0;
    // Digits accumulate left to right, so "204" gives 2, 20, then 204.
    for (char c : v) status = status * 10 + (c - '0');
    ex->status = status;
  } else if (!n.empty() && n[0] != ':' && !dropsHeader(n, Direction::Response)) {
    ex->responseFields.Add(n, v);
  }
  return 0;
}

int Upstream::OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame,
                               void* user) {
  auto* self = static_cast<Upstream*>(user);
  switch (frame->hd.type) {
    case NGHTTP2_SETTINGS:
      // Only the service's own SETTINGS, not its acknowledgement of ours, ends the connect phase.
      if (!(frame->hd.flags & NGHTTP2_FLAG_ACK) && !self->ready_) {
        self->ready_ = true;  // the connect phase is over
        self->connectTimer_.cancel();
      }
      return 0;
    case NGHTTP2_GOAWAY:
      self->goaway_ = true;
      return 0;
    case NGHTTP2_PING:
      // Only the acknowledgement of our own ping clears it; the re-arm returns to the idle wait.
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) && self->pingOutstanding_) {
        self->pingOutstanding_ = false;  // answered: back to watching for silence
        self->ArmPing();
      }
      return 0;
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA:
      break;
    default:
      return 0;
  }
  auto* ex = static_cast<Exchange*>(
      nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (!ex || !ex->client) return 0;
  bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
  if (frame->hd.type == NGHTTP2_HEADERS) ex->blockSize = 0;  // the next block counts afresh
  if (frame->hd.type == NGHTTP2_HEADERS && ex->reply == Exchange::Reply::Waiting) {
    // A 1xx answer such as 100 is dropped, with the fields gathered for it.
    if (ex->status < 200) {  // an informational answer; the real one follows
      ex->responseFields.Clear();
      ex->status = 0;
      return 0;
    }
    ex->reply = Exchange::Reply::Headers;
    // HEADERS with END_STREAM means a response without body.
    ex->responseEnded = end;
    ex->client->ResponseReady(ex);
    return 0;
  }
  // END_STREAM on DATA or on trailers ends the response body.
  if (end) {
    ex->responseEnded = true;
    ex->client->ResponseData(ex);
  }
  return 0;
}

int Upstream::OnDataChunk(nghttp2_session* session, uint8_t, int32_t stream,
                               const uint8_t* data, size_t len, void* user) {
  auto* self = static_cast<Upstream*>(user);
  auto* ex = static_cast<Exchange*>(nghttp2_session_get_stream_user_data(session, stream));
  // Bytes nobody will read are consumed at once so the connection window is not lost.
  if (!ex || !ex->client || ex->reply == Exchange::Reply::Waiting) {
    nghttp2_session_consume(session, stream, len);
    return 0;
  }
  if (len > ex->responseBody.space()) {  // the window forbids this
    // Consumed first so the discarded bytes still credit the connection window.
    nghttp2_session_consume(session, stream, len);
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream, NGHTTP2_FLOW_CONTROL_ERROR);
    return 0;
  }
  ex->responseBody.Write(self->srv_.pool(), data, len);
  ex->client->ResponseData(ex);
  return 0;
}

int Upstream::OnStreamClose(nghttp2_session* session, int32_t stream, uint32_t code,
                                 void* user) {
  auto* self = static_cast<Upstream*>(user);
  auto* ex = static_cast<Exchange*>(nghttp2_session_get_stream_user_data(session, stream));
  // An exchange already detached, e.g. by Fail, has been dealt with.
  if (!ex || ex->upstream != self) return 0;
  // A finished response or an abandoned exchange simply closes; only an open response is lost.
  if (!ex->client || ex->responseEnded) {
    self->Detach(ex);
    self->srv_.FreeIfLoose(ex);
    return 0;
  }
  if (ex->blockTooLarge)
    self->Lost(ex, Errorf("the login service sent a header list over {} bytes", kMaxHeaderList));
  else
    self->Lost(ex, code == NGHTTP2_NO_ERROR
                       ? core::Error::New("the login service ended the stream early")
                       : Errorf("the login service reset the stream: {}",
                                nghttp2_http2_strerror(code)));
  return 0;
}

ssize_t Upstream::ReadRequestBody(nghttp2_session* session, int32_t stream, uint8_t* buf,
                                       size_t length, uint32_t* flags, nghttp2_data_source*,
                                       void*) {
  auto* ex = static_cast<Exchange*>(nghttp2_session_get_stream_user_data(session, stream));
  if (!ex || !ex->client) return NGHTTP2_ERR_DEFERRED;  // being cancelled
  // The exchange is attached here, so its upstream is this connection.
  BufferPool& pool = ex->upstream->srv_.pool();
  size_t n = ex->TakeRequestBody(pool, buf, length);
  // The client can grant its own peer window for the n bytes now sent on.
  if (n) ex->client->RequestConsumed(ex, n);
  // The end of the body with nothing left sets EOF, e.g. the last 300 bytes return 300 with the
  // flag.
  if (ex->requestBuffered() == 0 && ex->requestEnded) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    ex->DropRequestBody(pool);
    return static_cast<ssize_t>(n);
  }
  // Nothing buffered yet, so the stream waits until RequestDataReady resumes it.
  if (n == 0) {
    ex->upstreamDeferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

}  // namespace morrow::relay
