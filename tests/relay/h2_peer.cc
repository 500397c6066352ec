/*
 * Runs a fake HTTP/2 server on loopback whose behavior follows one H2Answer. An acceptor thread
 * polls the listener and starts one thread per connection, each running an nghttp2 server session
 * over its socket. The H2PeerConn callbacks record each request's headers, body byte count and end
 * in the peer's requests_ under mu_, and count pings and bytes. They then answer, refuse, hold or
 * stall the request as the answer says. ReadBody serves response bodies, either the fixed body or
 * filler 'e' bytes, with trailers when set. The destructor sets stop_, which each loop checks
 * between its 20 ms polls.
 */
#include "h2_peer.h"

#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>

namespace morrow::testsupport {

// Holds the state of one connection; it lives on its Serve thread's stack, and its callbacks
// receive it as user data.
struct H2PeerConn {
  H2Peer* peer;
  nghttp2_session* session = nullptr;
  struct Stream {
    // index points into requests_, which is why request records are found again on later frames
    // through streams.
    size_t index;  // in peer->requests_
    size_t bodyLeft = 0;
    size_t bodyOff = 0;
    bool answered = false;
  };
  std::map<int32_t, Stream> streams;
  // Stream ids whose answers wait until holdUntil of them are ready.
  std::vector<int32_t> held;
  // One buffer is reused for each response or trailer list; nghttp2 copies the pairs when they are
  // submitted.
  std::vector<nghttp2_nv> nv;
  bool drop = false;  // close the connection now

  static nghttp2_nv Nv(const std::string& n, const std::string& v) {
    return {(uint8_t*)n.data(), (uint8_t*)v.data(), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE};
  }

  void Answer(int32_t id) {
    auto& st = streams[id];
    // The guard stops a stream that was already answered on its HEADERS frame from being answered
    // again when its END_STREAM arrives.
    if (st.answered) return;
    st.answered = true;
    const auto& a = peer->answer_;
    static const std::string status = ":status", ok = "200";
    nv.clear();
    nv.push_back(Nv(status, ok));
    for (const auto& [n, v] : a.headers) nv.push_back(Nv(n, v));
    // A nonzero endlessBytes sends that many filler bytes instead of the fixed body.
    st.bodyLeft = a.endlessBytes ? a.endlessBytes : a.body.size();
    nghttp2_data_provider prd;
    prd.source.ptr = this;
    prd.read_callback = &ReadBody;
    // Every answer has status 200 and the answer's headers; refusals are handled earlier, in
    // OnFrameRecv.
    nghttp2_submit_response(session, id, nv.data(), nv.size(), &prd);
  }

  static ssize_t ReadBody(nghttp2_session* s, int32_t id, uint8_t* buf, size_t len,
                          uint32_t* flags, nghttp2_data_source* src, void*) {
    auto* c = static_cast<H2PeerConn*>(src->ptr);
    auto& st = c->streams[id];
    const auto& a = c->peer->answer_;
    // The count is capped by what the stream still owes, and sent_ adds up every body byte handed
    // to nghttp2 across all connections.
    size_t n = std::min(len, st.bodyLeft);
    if (a.endlessBytes)
      std::memset(buf, 'e', n);
    else
      std::memcpy(buf, a.body.data() + st.bodyOff, n);
    st.bodyOff += n;
    st.bodyLeft -= n;
    c->peer->sent_ += n;
    if (st.bodyLeft == 0) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      // With trailers, NO_END_STREAM keeps the stream open past the last DATA frame, so the
      // trailer HEADERS frame ends it instead.
      if (!a.trailers.empty()) {
        c->nv.clear();
        for (const auto& [tn, tv] : a.trailers) c->nv.push_back(Nv(tn, tv));
        nghttp2_submit_trailer(s, id, c->nv.data(), c->nv.size());
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      }
    }
    return static_cast<ssize_t>(n);
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* u) {
    auto* c = static_cast<H2PeerConn*>(u);
    // Only request header blocks open a record, so requests_ lists requests in arrival order
    // across all connections.
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    std::lock_guard lock(c->peer->mu_);
    c->peer->requests_.emplace_back();
    c->streams[f->hd.stream_id].index = c->peer->requests_.size() - 1;
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl,
                      const uint8_t* v, size_t vl, uint8_t, void* u) {
    auto* c = static_cast<H2PeerConn*>(u);
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    std::lock_guard lock(c->peer->mu_);
    // Pseudo-headers are recorded too, in the order they arrived.
    c->peer->requests_[c->streams[f->hd.stream_id].index].headers.emplace_back(
        std::string((const char*)n, nl), std::string((const char*)v, vl));
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* u) {
    auto* c = static_cast<H2PeerConn*>(u);
    // Only pings without ACK are counted, that is, the ones the client sent.
    if (f->hd.type == NGHTTP2_PING && !(f->hd.flags & NGHTTP2_FLAG_ACK)) c->peer->pings_++;
    if (f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) return 0;
    auto it = c->streams.find(f->hd.stream_id);
    if (it == c->streams.end()) return 0;
    bool end = f->hd.flags & NGHTTP2_FLAG_END_STREAM;
    if (f->hd.type == NGHTTP2_HEADERS) {
      // The refusal applies to each request's HEADERS frame before any answer. Close sets drop,
      // which Serve acts on once this mem_recv call returns. Reset refuses only this stream.
      // GoAway names 0 as the last stream, so no stream counts as processed.
      switch (c->peer->answer_.refuse) {
        case H2Answer::Refusal::None:
          break;
        case H2Answer::Refusal::Close:
          c->drop = true;
          return 0;
        case H2Answer::Refusal::Reset:
          nghttp2_submit_rst_stream(c->session, NGHTTP2_FLAG_NONE, f->hd.stream_id,
                                    NGHTTP2_REFUSED_STREAM);
          return 0;
        case H2Answer::Refusal::GoAway:
          nghttp2_submit_goaway(c->session, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0);
          return 0;
      }
    }
    // The request counts as ended once END_STREAM arrives, on either HEADERS or DATA.
    if (end) {
      std::lock_guard lock(c->peer->mu_);
      c->peer->requests_[it->second.index].ended = true;
    }
    // The answer waits for the request's end, unless early is set; then the HEADERS frame alone
    // triggers it while the body is still coming.
    if (!end && !(c->peer->answer_.early && f->hd.type == NGHTTP2_HEADERS)) return 0;
    // With holdUntil 3, for example, the first two ready streams are only queued, and all three
    // are answered together when the third is ready.
    if (size_t hold = c->peer->answer_.holdUntil) {
      c->held.push_back(f->hd.stream_id);
      if (c->held.size() < hold) return 0;
      for (int32_t id : c->held) c->Answer(id);
      c->held.clear();
      return 0;
    }
    c->Answer(f->hd.stream_id);
    return 0;
  }

  static int OnData(nghttp2_session* s, uint8_t, int32_t id, const uint8_t*, size_t len,
                    void* u) {
    auto* c = static_cast<H2PeerConn*>(u);
    // received_ counts every DATA byte, even when the window is never reopened.
    c->peer->received_ += len;
    {
      std::lock_guard lock(c->peer->mu_);
      c->peer->requests_[c->streams[id].index].bodyBytes += len;
    }
    // Serve turns off automatic window updates, so unless bytes are consumed here, the window
    // never reopens and the client's body stalls once the window fills.
    if (!c->peer->answer_.stallBodies) nghttp2_session_consume(s, id, len);
    return 0;
  }
};

H2Peer::H2Peer(Answer answer) : answer_(std::move(answer)) {
  // listenLoopback returns the listening socket and stores its port in port_.
  listener_ = listenLoopback(&port_);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

H2Peer::~H2Peer() {
  stop_ = true;
  // The acceptor is joined first, so threads_ cannot grow while the loop below joins its threads.
  acceptor_.join();
  for (auto& t : threads_) t.join();
  close(listener_);
}

std::vector<H2Peer::Request> H2Peer::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void H2Peer::AcceptLoop() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    // The short timeout lets the loop see stop_ within a poll even when no client connects.
    if (poll(&p, 1, 20) <= 0) continue;
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_++;
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void H2Peer::Serve(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  H2PeerConn c{this};
  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &H2PeerConn::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &H2PeerConn::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2PeerConn::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2PeerConn::OnData);
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  // Windows then reopen only through nghttp2_session_consume in OnData, which is how stallBodies
  // can hold a body back.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_session_server_new2(&c.session, cbs, &c, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, nullptr, 0);

  std::vector<uint8_t> buf(65536);
  bool ok = true;
  while (ok && !stop_) {
    // Everything nghttp2 has queued is written before the next read, so answers queued by
    // callbacks go out on the next pass.
    for (;;) {  // write everything nghttp2 has
      const uint8_t* data;
      ssize_t n = nghttp2_session_mem_send(c.session, &data);
      if (n <= 0) {
        // 0 means nothing is left to send; a negative value is a session error and ends the
        // connection.
        ok = n == 0;
        break;
      }
      for (ssize_t off = 0; off < n;) {
        pollfd p{fd, POLLOUT, 0};
        // A full socket buffer is retried every 20 ms, until stop_ is set.
        if (poll(&p, 1, 20) <= 0) {
          if (stop_) {
            ok = false;
            break;
          }
          continue;
        }
        ssize_t w = send(fd, data + off, n - off, MSG_NOSIGNAL);
        if (w <= 0) {
          ok = false;
          break;
        }
        off += w;
      }
      if (!ok) break;
    }
    if (!ok) break;
    pollfd p{fd, POLLIN, 0};
    // When nothing arrives within 20 ms, the loop goes round again to send whatever is queued.
    if (poll(&p, 1, 20) <= 0) continue;
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    // drop is checked after the bytes are fed in, so a Close refusal ends the connection without a
    // reply.
    if (nghttp2_session_mem_recv(c.session, buf.data(), n) < 0 || c.drop) break;
  }
  // Deleting the session and closing the socket ends the connection without a GOAWAY from this
  // side.
  nghttp2_session_del(c.session);
  close(fd);
}

}  // namespace morrow::testsupport
