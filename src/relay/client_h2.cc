// The HTTP/2 half of ClientConn: prior-knowledge h2c, and connections the
// HTTP/1.1 half has upgraded to h2c. One nghttp2 server session per
// connection; every stream is one exchange.

#include "relay/client.h"
#include "relay/server.h"
#include "relay/upstream.h"

namespace morrow::relay {

namespace {

// Streams one client connection may have open at once. Each holds at most
// two rings, so this bounds a connection's buffers.
constexpr uint32_t maxStreams = 250;

void submitServerSettings(nghttp2_session* session) {
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, maxStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kBufferSize)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kMaxHeaderList)},
  };
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
}

}  // namespace

void ClientConn::StartHttp2() {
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

void ClientConn::FeedHttp2() {
  ssize_t rv = nghttp2_session_mem_recv(session_, in_.data() + inBegin_, inEnd_ - inBegin_);
  inBegin_ = inEnd_ = 0;
  if (rv < 0) {
    // nghttp2 has queued a GOAWAY where the protocol calls for one.
    closeAfterWrite_ = true;
  }
}

void ClientConn::SubmitResponse(Exchange* ex) {
  nv_.clear();
  char status[4] = {'5', '0', '2', 0};
  if (ex->status >= 100 && ex->status <= 999) {
    status[0] = static_cast<char>('0' + ex->status / 100);
    status[1] = static_cast<char>('0' + ex->status / 10 % 10);
    status[2] = static_cast<char>('0' + ex->status % 10);
  }
  nv_.push_back(Headers::Nv(":status", status));
  ex->responseFields.AppendTo(nv_);
  nghttp2_data_provider body;
  body.source.ptr = ex;
  body.read_callback = &ReadResponseBody;
  bool bodyless = ex->responseEnded && ex->responseBody.empty() && ex->trailers.empty();
  int rv = nghttp2_submit_response(session_, ex->clientStream, nv_.data(), nv_.size(),
                                   bodyless ? nullptr : &body);
  if (rv == 0) ex->replySent = true;
}

int ClientConn::OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame,
                                    void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto* self = static_cast<ClientConn*>(user);
  auto* ex = self->srv_.NewExchange();
  ex->clientStream = frame->hd.stream_id;
  self->Link(ex);
  nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, ex);
  return 0;
}

int ClientConn::OnHeader(nghttp2_session* session, const nghttp2_frame* frame,
                              const uint8_t* name, size_t namelen, const uint8_t* value,
                              size_t valuelen, uint8_t, void*) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto* ex = static_cast<Exchange*>(
      nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (!ex) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  // Every field counts, those the relay drops too: the client went past
  // the list size it was told, however few bytes the list took on the wire.
  ex->headSize += fieldSize(n, v);
  if (ex->headSize > kMaxHeaderList) {
    // nghttp2 reads the rest of the block to keep its table in step but
    // hands none of it here; the stream is reset, the request never forwarded.
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                              NGHTTP2_ENHANCE_YOUR_CALM);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  if (!n.empty() && n[0] == ':') {
    if (n == ":method") ex->method.assign(v);
    else if (n == ":path") ex->path.assign(v);
    return 0;  // the scheme and authority are the upstream's
  }
  if (!dropsHeader(n, Direction::Request)) ex->fields.Add(n, v);
  return 0;
}

int ClientConn::OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame,
                                 void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto* self = static_cast<ClientConn*>(user);
  auto* ex = static_cast<Exchange*>(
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

int ClientConn::OnDataChunk(nghttp2_session* session, uint8_t, int32_t stream,
                                 const uint8_t* data, size_t len, void* user) {
  auto* self = static_cast<ClientConn*>(user);
  auto* ex = static_cast<Exchange*>(nghttp2_session_get_stream_user_data(session, stream));
  if (!ex || !ex->upstream) {
    // Nowhere to go (the answer is decided): drop it, keep the window.
    nghttp2_session_consume(session, stream, len);
    return 0;
  }
  if (!ex->PutRequestBody(self->srv_.pool(), data, len)) {
    // More than any window allowed: the request must not reach the
    // service looking whole.
    nghttp2_session_consume(session, stream, len);
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream, NGHTTP2_FLOW_CONTROL_ERROR);
    return 0;
  }
  ex->upstream->RequestDataReady(ex);
  return 0;
}

int ClientConn::OnStreamClose(nghttp2_session* session, int32_t stream, uint32_t,
                                   void* user) {
  auto* self = static_cast<ClientConn*>(user);
  auto* ex = static_cast<Exchange*>(nghttp2_session_get_stream_user_data(session, stream));
  if (!ex) return 0;
  if (size_t left = ex->requestBuffered())  // never forwarded; the connection's window wants it back
    nghttp2_session_consume_connection(session, left);
  self->Release(ex);
  return 0;
}

ssize_t ClientConn::ReadResponseBody(nghttp2_session* session, int32_t stream, uint8_t* buf,
                                          size_t length, uint32_t* flags, nghttp2_data_source*,
                                          void* user) {
  auto* self = static_cast<ClientConn*>(user);
  auto* ex = static_cast<Exchange*>(nghttp2_session_get_stream_user_data(session, stream));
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

}  // namespace morrow::relay
