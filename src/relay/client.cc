#include "companion/relay_client.h"

#include <cstring>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "companion/relay_server.h"
#include "companion/relay_upstream.h"

namespace morrow::companion {

namespace asio = boost::asio;

namespace {

constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t readSize = 64 * 1024;
constexpr size_t writeBatch = 64 * 1024;
constexpr auto headerTime = std::chrono::seconds(10);
// Streams one client connection may have open at once. Each holds at most
// two rings, so this bounds a connection's buffers.
constexpr uint32_t maxStreams = 250;
constexpr int32_t connectionWindow = 1 << 30;

}  // namespace

RelayClientConn::RelayClientConn(RelayServer& srv, tcp::socket socket)
    : srv_(srv), socket_(std::move(socket)), headerTimer_(srv.io()), in_(readSize) {
  out_.reserve(writeBatch + 16 * 1024);
  srv_.Add(this);
}

RelayClientConn::~RelayClientConn() {
  Teardown();
  if (session_) nghttp2_session_del(session_);
  srv_.Remove(this);
}

void RelayClientConn::Start() {
  boost::system::error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
  ArmHeaderTimer();
  MaybeRead();
}

void RelayClientConn::ArmHeaderTimer() {
  headerTimer_.expires_after(headerTime);
  headerTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec && !self->closed_) self->Teardown();
  });
}

void RelayClientConn::MaybeRead() {
  if (closed_ || reading_ || closeAfterWrite_) return;
  if (mode_ == Mode::Http1 && !Http1WantsRead()) return;
  if (inBegin_ == inEnd_) inBegin_ = inEnd_ = 0;
  if (inBegin_ > 0 && inEnd_ == in_.size()) {
    std::memmove(in_.data(), in_.data() + inBegin_, inEnd_ - inBegin_);
    inEnd_ -= inBegin_;
    inBegin_ = 0;
  }
  if (inEnd_ == in_.size()) return;  // full; the HTTP/1.1 parser decides
  Read();
}

void RelayClientConn::Read() {
  reading_ = true;
  socket_.async_read_some(
      asio::buffer(in_.data() + inEnd_, in_.size() - inEnd_),
      [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
        self->reading_ = false;
        if (self->closed_) return;
        if (ec) return self->Teardown();  // the client left: its streams go too
        self->OnRead(n);
      });
}

void RelayClientConn::OnRead(size_t n) {
  inEnd_ += n;
  if (mode_ == Mode::Sniffing) {
    size_t have = inEnd_ - inBegin_;
    size_t cmp = std::min(have, preface.size());
    if (std::memcmp(in_.data() + inBegin_, preface.data(), cmp) == 0) {
      if (have < preface.size()) return MaybeRead();
      headerTimer_.cancel();
      StartHttp2();
    } else {
      mode_ = Mode::Http1;
    }
  }
  if (mode_ == Mode::Http2)
    FeedHttp2();
  else
    FeedHttp1();
  if (closed_) return;
  Flush();
  MaybeRead();
}

void RelayClientConn::ScheduleFlush() {
  if (flushPosted_ || closed_) return;
  flushPosted_ = true;
  asio::post(srv_.io(), [self = shared_from_this()] {
    self->flushPosted_ = false;
    if (self->closed_) return;
    if (self->mode_ == Mode::Http1) self->FeedHttp1();  // body bytes may now fit
    if (self->closed_) return;
    self->Flush();
    self->MaybeRead();
  });
}

void RelayClientConn::Flush() {
  if (writing_ || closed_) return;
  if (mode_ == Mode::Http2) {
    while (out_.size() < writeBatch) {
      const uint8_t* data;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return Teardown();
      if (n == 0) break;
      out_.insert(out_.end(), data, data + n);
    }
  } else if (mode_ == Mode::Http1) {
    WriteHttp1();
  }
  if (out_.empty()) {
    if (closeAfterWrite_) return Teardown();
    if (mode_ == Mode::Http2 && !nghttp2_session_want_read(session_) &&
        !nghttp2_session_want_write(session_))
      Teardown();
    return;
  }
  writing_ = true;
  asio::async_write(socket_, asio::buffer(out_),
                    [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                      self->writing_ = false;
                      self->out_.clear();
                      if (self->closed_) return;
                      if (ec) return self->Teardown();
                      self->OnWritten();
                    });
}

void RelayClientConn::OnWritten() {
  if (mode_ == Mode::Http1 && h1Finished_) FinishHttp1Exchange();
  if (closed_) return;
  Flush();
  MaybeRead();
}

void RelayClientConn::Teardown() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ignored;
  headerTimer_.cancel();
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  h1ex_ = nullptr;
  while (head_) {
    RelayExchange* ex = head_;
    Unlink(ex);
    Release(ex);
  }
}

void RelayClientConn::Link(RelayExchange* ex) {
  ex->client = this;
  ex->clientPrev = nullptr;
  ex->clientNext = head_;
  if (head_) head_->clientPrev = ex;
  head_ = ex;
}

void RelayClientConn::Unlink(RelayExchange* ex) {
  if (ex->clientPrev) ex->clientPrev->clientNext = ex->clientNext;
  else head_ = ex->clientNext;
  if (ex->clientNext) ex->clientNext->clientPrev = ex->clientPrev;
  ex->clientPrev = ex->clientNext = nullptr;
}

void RelayClientConn::Release(RelayExchange* ex) {
  ex->clientDeferred = false;
  ex->responseBody.Release(srv_.pool());
  if (ex->upstream) {
    ex->upstream->Abandon(ex);  // clears ex->client; upstream frees it later
    return;
  }
  ex->client = nullptr;
  srv_.FreeIfLoose(ex);
}

void RelayClientConn::ResponseReady(RelayExchange* ex) {
  if (closed_) return;
  if (mode_ == Mode::Http2) SubmitResponse(ex);
  ScheduleFlush();
}

void RelayClientConn::ResponseData(RelayExchange* ex) {
  if (closed_) return;
  if (mode_ == Mode::Http2 && ex->clientDeferred) {
    ex->clientDeferred = false;
    nghttp2_session_resume_data(session_, ex->clientStream);
  }
  ScheduleFlush();
}

void RelayClientConn::RequestConsumed(RelayExchange* ex, size_t n) {
  if (closed_) return;
  if (mode_ == Mode::Http2 && ex->clientStream != 0) nghttp2_session_consume(session_, ex->clientStream, n);
  ScheduleFlush();
}

// HTTP/2 ---------------------------------------------------------------

static void submitServerSettings(nghttp2_session* session) {
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, maxStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(relayBufferSize)},
  };
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, connectionWindow);
}

void RelayClientConn::StartHttp2() {
  static nghttp2_session_callbacks* const cbs = [] {
    nghttp2_session_callbacks* c;
    nghttp2_session_callbacks_new(&c);
    nghttp2_session_callbacks_set_on_begin_headers_callback(c, &OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(c, &OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(c, &OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(c, &OnDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(c, &OnStreamClose);
    return c;
  }();
  mode_ = Mode::Http2;
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_session_server_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  submitServerSettings(session_);
}

void RelayClientConn::FeedHttp2() {
  ssize_t rv = nghttp2_session_mem_recv(session_, in_.data() + inBegin_, inEnd_ - inBegin_);
  inBegin_ = inEnd_ = 0;
  if (rv < 0) {
    // nghttp2 has queued a GOAWAY where the protocol calls for one.
    closeAfterWrite_ = true;
  }
}

void RelayClientConn::SubmitResponse(RelayExchange* ex) {
  nv_.clear();
  char status[4] = {'5', '0', '2', 0};
  if (ex->status >= 100 && ex->status <= 999) {
    status[0] = static_cast<char>('0' + ex->status / 100);
    status[1] = static_cast<char>('0' + ex->status / 10 % 10);
    status[2] = static_cast<char>('0' + ex->status % 10);
  }
  nv_.push_back(RelayHeaders::Nv(":status", status));
  ex->responseFields.AppendTo(nv_);
  nghttp2_data_provider body;
  body.source.ptr = ex;
  body.read_callback = &ReadResponseBody;
  bool bodyless = ex->responseEnded && ex->responseBody.empty() && ex->trailers.empty();
  int rv = nghttp2_submit_response(session_, ex->clientStream, nv_.data(), nv_.size(),
                                   bodyless ? nullptr : &body);
  if (rv == 0) ex->replySent = true;
}

int RelayClientConn::OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame,
                                    void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto* self = static_cast<RelayClientConn*>(user);
  auto* ex = self->srv_.NewExchange();
  ex->clientStream = frame->hd.stream_id;
  self->Link(ex);
  nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, ex);
  return 0;
}

int RelayClientConn::OnHeader(nghttp2_session* session, const nghttp2_frame* frame,
                              const uint8_t* name, size_t namelen, const uint8_t* value,
                              size_t valuelen, uint8_t, void*) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto* ex = static_cast<RelayExchange*>(
      nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (!ex) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (!n.empty() && n[0] == ':') {
    if (n == ":method") ex->method.assign(v);
    else if (n == ":path") ex->path.assign(v);
    return 0;  // the scheme and authority are the upstream's
  }
  if (!relayDropsHeader(n)) ex->fields.Add(n, v);
  return 0;
}

int RelayClientConn::OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame,
                                 void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto* self = static_cast<RelayClientConn*>(user);
  auto* ex = static_cast<RelayExchange*>(
      nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (!ex) return 0;
  bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    ex->requestEnded = end;
    self->srv_.Forward(ex);
    return 0;
  }
  if (end) {
    ex->requestEnded = true;  // request trailers, if any, are not carried
    if (ex->upstream) ex->upstream->RequestDataReady(ex);
  }
  return 0;
}

int RelayClientConn::OnDataChunk(nghttp2_session* session, uint8_t, int32_t stream,
                                 const uint8_t* data, size_t len, void* user) {
  auto* self = static_cast<RelayClientConn*>(user);
  auto* ex = static_cast<RelayExchange*>(nghttp2_session_get_stream_user_data(session, stream));
  if (!ex || !ex->upstream || len > ex->requestBody.space()) {
    // Nowhere to go (no upstream stream any more): drop it, keep the window.
    nghttp2_session_consume(session, stream, len);
    return 0;
  }
  ex->requestBody.Write(self->srv_.pool(), data, len);
  ex->upstream->RequestDataReady(ex);
  return 0;
}

int RelayClientConn::OnStreamClose(nghttp2_session* session, int32_t stream, uint32_t,
                                   void* user) {
  auto* self = static_cast<RelayClientConn*>(user);
  auto* ex = static_cast<RelayExchange*>(nghttp2_session_get_stream_user_data(session, stream));
  if (!ex) return 0;
  if (!ex->requestBody.empty())  // never forwarded; the connection's window wants it back
    nghttp2_session_consume_connection(session, ex->requestBody.size());
  self->Unlink(ex);
  self->Release(ex);
  return 0;
}

ssize_t RelayClientConn::ReadResponseBody(nghttp2_session* session, int32_t stream, uint8_t* buf,
                                          size_t length, uint32_t* flags, nghttp2_data_source*,
                                          void* user) {
  auto* self = static_cast<RelayClientConn*>(user);
  auto* ex = static_cast<RelayExchange*>(nghttp2_session_get_stream_user_data(session, stream));
  if (!ex) return NGHTTP2_ERR_DEFERRED;
  size_t n = ex->responseBody.Read(buf, length);
  if (n && ex->upstream) ex->upstream->ResponseConsumed(ex, n);
  if (ex->responseBody.empty() && ex->responseEnded) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (!ex->trailers.empty() && !ex->responseBroken) {
      self->nv_.clear();
      ex->trailers.AppendTo(self->nv_);
      if (nghttp2_submit_trailer(session, stream, self->nv_.data(), self->nv_.size()) == 0)
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
    }
    ex->responseBody.Release(self->srv_.pool());
    return static_cast<ssize_t>(n);
  }
  if (n == 0) {
    ex->clientDeferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

}  // namespace morrow::companion
