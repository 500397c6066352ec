/*
 * Drives one accepted client socket. It reads into in_, checks the first bytes for the HTTP/2
 * preface, feeds the input to the HTTP/2 or HTTP/1.1 half, and writes whatever those halves queue
 * in out_. At most one read and one write are in flight at a time, tracked by reading_ and
 * writing_, and every completion handler holds a shared_ptr and stops once closed_ is set. One
 * timer carries whichever deadline is armed. Upstream notifications only post a flush, and
 * Teardown closes the socket, releases every linked exchange and drops self_ after a post.
 */
#include "relay/client.h"

#include <cstring>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "relay/server.h"
#include "relay/upstream.h"

namespace morrow::relay {

namespace asio = boost::asio;

namespace {

constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t readSize = 64 * 1024;
constexpr size_t writeBatch = 64 * 1024;

}  // namespace

ClientConn::ClientConn(Server& srv, tcp::socket socket)
    : srv_(srv), socket_(std::move(socket)), timer_(srv.io()), in_(readSize) {
  // Flush keeps pulling frames while out_ is below writeBatch, so the last frame can push it past
  // the batch; the extra room covers that overshoot.
  out_.reserve(writeBatch + 16 * 1024);
  srv_.Add(this);
}

ClientConn::~ClientConn() {
  Teardown();
  if (session_) nghttp2_session_del(session_);
}

void ClientConn::Start() {
  self_ = shared_from_this();
  boost::system::error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
  Arm(Deadline::Head);
  MaybeRead();
}

void ClientConn::Arm(Deadline d) {
  if (closed_) return;
  const ClientLimits& limits = srv_.limits();
  armed_ = d;
  // Each Arm or Disarm bumps the round. A handler from an earlier arming that was already queued
  // when cancel ran sees a different round and does nothing.
  uint32_t round = ++timerRound_;
  timer_.expires_after(d == Deadline::Head   ? limits.headerTimeout
                       : d == Deadline::Idle ? limits.idleTimeout
                                             : limits.bodyTimeout);
  timer_.async_wait([self = shared_from_this(), round](const boost::system::error_code& ec) {
    if (!ec && !self->closed_ && round == self->timerRound_) self->OnDeadline();
  });
}

void ClientConn::Disarm() {
  if (armed_ == Deadline::None) return;
  armed_ = Deadline::None;
  ++timerRound_;
  timer_.cancel();
}

void ClientConn::OnDeadline() {
  Deadline was = std::exchange(armed_, Deadline::None);
  // An idle h2c connection gets a GOAWAY and closes once it is flushed. A head or body deadline,
  // or an idle deadline on HTTP/1.1, closes the connection at once.
  if (was == Deadline::Idle && mode_ == Mode::Http2) {
    // Say so, so that the client opens its next stream elsewhere.
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    closeAfterWrite_ = true;
    return Flush();
  }
  Teardown();
}

void ClientConn::WatchIdle() {
  if (closed_ || mode_ != Mode::Http2) return;
  if (exchanges_.empty() && armed_ == Deadline::None) Arm(Deadline::Idle);
  if (!exchanges_.empty() && armed_ == Deadline::Idle) Disarm();
}

void ClientConn::MaybeRead() {
  if (closed_ || reading_ || closeAfterWrite_) return;
  if (mode_ == Mode::Http1 && !Http1WantsRead()) return;
  // When every buffered byte has been consumed, the next read starts at the front and can use the
  // whole buffer.
  if (inBegin_ == inEnd_) inBegin_ = inEnd_ = 0;
  // Unread bytes are moved to the front only when the tail is full. For example, with 65536 bytes
  // of room, inBegin_ 1000 and inEnd_ 65536, 64536 bytes move and inEnd_ becomes 64536.
  if (inBegin_ > 0 && inEnd_ == in_.size()) {
    std::memmove(in_.data(), in_.data() + inBegin_, inEnd_ - inBegin_);
    inEnd_ -= inBegin_;
    inBegin_ = 0;
  }
  if (inEnd_ == in_.size()) return;  // full; the HTTP/1.1 parser decides
  Read();
}

void ClientConn::Read() {
  reading_ = true;
  // An HTTP/1.1 body the relay waits for must keep coming.
  if (mode_ == Mode::Http1 && reader_.headDone() && !reader_.done()) Arm(Deadline::Body);
  socket_.async_read_some(
      asio::buffer(in_.data() + inEnd_, in_.size() - inEnd_),
      [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
        self->reading_ = false;
        if (self->closed_) return;
        // Any read completion counts as body progress, and the next Read arms the body deadline
        // again if the body is still unfinished.
        if (self->armed_ == Deadline::Body) self->Disarm();
        if (ec) return self->Teardown();  // the client left: its streams go too
        self->OnRead(n);
      });
}

void ClientConn::OnRead(size_t n) {
  inEnd_ += n;
  if (mode_ == Mode::Sniffing) {
    size_t have = inEnd_ - inBegin_;
    // Only the bytes that have arrived are compared. Ten bytes matching the first ten of the
    // 24-byte preface keep the connection sniffing, while a mismatch in any byte commits it to
    // HTTP/1.1.
    size_t cmp = std::min(have, preface.size());
    if (std::memcmp(in_.data() + inBegin_, preface.data(), cmp) == 0) {
      if (have < preface.size()) return MaybeRead();
      Disarm();
      StartHttp2();
    } else {
      mode_ = Mode::Http1;
    }
  }
  if (mode_ == Mode::Http2) {
    FeedHttp2();
    WatchIdle();
  } else {
    FeedHttp1();
  }
  if (closed_) return;
  Flush();
  MaybeRead();
}

void ClientConn::ScheduleFlush() {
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

void ClientConn::Flush() {
  if (writing_ || closed_) return;
  if (mode_ == Mode::Http2) {
    // Frames nghttp2 still holds once the batch is full are taken on the Flush that follows this
    // write's completion.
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
    // With nothing queued and the session wanting neither to read nor to write, both sides have
    // finished.
    if (mode_ == Mode::Http2 && !nghttp2_session_want_read(session_) &&
        !nghttp2_session_want_write(session_))
      Teardown();
    return;
  }
  writing_ = true;
  asio::async_write(socket_, asio::buffer(out_),
                    [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                      self->writing_ = false;
                      // async_write completes only after the whole buffer is sent or an error
                      // occurs, so out_ can be cleared in either case.
                      self->out_.clear();
                      if (self->closed_) return;
                      if (ec) return self->Teardown();
                      self->OnWritten();
                    });
}

void ClientConn::OnWritten() {
  // h1Finished_ means the response's last bytes were in the write that just ended.
  if (mode_ == Mode::Http1 && h1Finished_) FinishHttp1Exchange();
  if (closed_) return;
  Flush();
  MaybeRead();
}

void ClientConn::Teardown() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ignored;
  Disarm();
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  srv_.Remove(this);
  // Each Release takes its exchange off the list, so the loop ends when no exchange is linked.
  h1ex_ = nullptr;
  while (Exchange* ex = exchanges_.front()) Release(ex);
  // Let go of the connection once the caller, which may still look at it,
  // has returned.
  asio::post(srv_.io(), [keep = std::move(self_)] {});
}

void ClientConn::Link(Exchange* ex) {
  ex->client = this;
  exchanges_.PushFront(ex);
}

void ClientConn::Release(Exchange* ex) {
  exchanges_.Remove(ex);
  ex->clientDeferred = false;
  ex->responseBody.Release(srv_.pool());
  if (ex->upstream) {
    ex->upstream->Abandon(ex);  // clears ex->client; upstream frees it later
    return;
  }
  ex->client = nullptr;
  srv_.FreeIfLoose(ex);
  // Releasing a connection's last stream lets WatchIdle start the idle deadline.
  WatchIdle();
}

void ClientConn::ResponseReady(Exchange* ex) {
  if (closed_) return;
  if (mode_ == Mode::Http2) SubmitResponse(ex);
  // Called from the upstream side, so the write is posted rather than started inside the caller.
  ScheduleFlush();
}

void ClientConn::ResponseData(Exchange* ex) {
  if (closed_) return;
  if (mode_ == Mode::Http2 && ex->clientDeferred) {
    ex->clientDeferred = false;
    // Wakes a stream whose body callback last returned deferred because the ring was empty.
    nghttp2_session_resume_data(session_, ex->clientStream);
  }
  ScheduleFlush();
}

void ClientConn::RequestConsumed(Exchange* ex, size_t n) {
  if (closed_) return;
  // Automatic window updates are off, so the client's window grows only as forwarded bytes are
  // reported here.
  if (mode_ == Mode::Http2 && ex->clientStream != 0) nghttp2_session_consume(session_, ex->clientStream, n);
  ScheduleFlush();
}

}  // namespace morrow::relay
