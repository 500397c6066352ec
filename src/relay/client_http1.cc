// The HTTP/1.1 half of ClientConn: requests read by the connection's
// RequestReader, their bodies streamed into the exchange's ring, responses
// written with chunked transfer coding so that upstream trailers can follow
// the body.

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "core/text.h"
#include "relay/client.h"
#include "relay/server.h"
#include "relay/upstream.h"

namespace morrow::relay {

namespace http = boost::beast::http;

namespace {

void append(std::vector<uint8_t>& out, std::string_view s) {
  out.insert(out.end(), s.begin(), s.end());
}

// Writes "Name: value\r\n" with the name in canonical form, in place.
void appendField(std::vector<uint8_t>& out, std::string_view name, std::string_view value) {
  size_t at = out.size();
  append(out, name);
  bool upper = true;
  for (size_t i = at; i < out.size(); i++) {
    uint8_t& c = out[i];
    if (upper && c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c - 'A' + 'a');
    upper = c == '-';
  }
  append(out, ": ");
  append(out, value);
  append(out, "\r\n");
}

}  // namespace

bool ClientConn::Http1WantsRead() const {
  if (!reader_.headDone()) return true;  // a head is due
  // Body bytes left over when the buffer has room are a piece the reader
  // cannot use without what follows it.
  if (!reader_.done()) return !h1ex_ || !h1ex_->upstream || h1ex_->requestBody.space() > 0;
  // Watch for the client leaving; the next request's bytes, once some are
  // here, wait for this response to end.
  return inBegin_ == inEnd_;
}

void ClientConn::FeedHttp1() {
  while (!closed_ && mode_ == Mode::Http1) {
    if (!reader_.started()) {
      if (h1ex_) return;  // the previous response is still going out
      reader_.Start();
    }
    if (inBegin_ == inEnd_) return;
    std::span<const uint8_t> in(in_.data() + inBegin_, inEnd_ - inBegin_);
    size_t used;
    if (!reader_.headDone()) {
      // The head's time runs from its first byte (or, for the first head,
      // from the connection's opening); it is not renewed as bytes come.
      if (armed_ != Deadline::Head) Arm(Deadline::Head);
      auto head = reader_.ReadHead(in, &used);
      inBegin_ += used;
      if (head == RequestReader::Head::More) return;
      if (head != RequestReader::Head::Ready)
        return RejectHttp1(head == RequestReader::Head::TooLarge ? 431 : 400);
      Disarm();
      if (!BeginHttp1Request()) return;
      continue;
    }
    if (reader_.done()) return;  // pipelined bytes wait for the response
    Exchange* ex = h1ex_;
    if (ex->requestBody.space() == 0) return;  // the ring is full: wait for upstream to drain it
    size_t before = ex->requestBody.size();
    auto body = reader_.ReadBody(in, ex->requestBody, srv_.pool(), &used);
    inBegin_ += used;
    size_t got = ex->requestBody.size() - before;
    if (body == RequestReader::Body::Bad) return Teardown();  // the request is abandoned
    if (body == RequestReader::Body::Done) ex->requestEnded = true;
    if (!ex->upstream) {
      ex->requestBody.Drop(ex->requestBody.size());  // the answer is already decided
    } else if (got || ex->requestEnded) {
      ex->upstream->RequestDataReady(ex);
    }
    if (used == 0 && got == 0 && !ex->requestEnded) return;
  }
}

bool ClientConn::BeginHttp1Request() {
  version_ = reader_.version();
  keepAlive_ = reader_.keepAlive();
  headRequest_ = reader_.headMethod();
  if (auto settings = reader_.h2cSettings())
    if (UpgradeToHttp2(*settings)) return false;

  auto* ex = srv_.NewExchange();
  Link(ex);
  h1ex_ = ex;
  reader_.CopyHead(ex);
  ex->requestEnded = reader_.done();
  if (reader_.expectsContinue()) append(out_, "HTTP/1.1 100 Continue\r\n\r\n");
  srv_.Forward(ex);
  return true;
}

bool ClientConn::UpgradeToHttp2(std::string_view settingsText) {
  std::string_view text = core::TrimSpace(settingsText);
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  auto settings = core::Unbase64URL(text);
  if (!settings) return false;  // not a valid upgrade: serve it as HTTP/1.1

  auto* ex = srv_.NewExchange();
  StartHttp2();
  int rv = nghttp2_session_upgrade2(session_, reinterpret_cast<const uint8_t*>(settings->data()),
                                    settings->size(), headRequest_ ? 1 : 0, nullptr);
  if (rv != 0) {
    srv_.FreeIfLoose(ex);
    nghttp2_session_del(session_);
    session_ = nullptr;
    mode_ = Mode::Http1;
    return false;
  }
  // A server's upgrade ignores the user data it is given: set it here.
  nghttp2_session_set_stream_user_data(session_, 1, ex);
  ex->clientStream = 1;
  Link(ex);
  reader_.CopyHead(ex);
  ex->requestEnded = true;
  reader_.Finish();
  append(out_, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n");
  srv_.Forward(ex);
  // What follows the request is the client's connection preface.
  if (inBegin_ != inEnd_) FeedHttp2();
  else inBegin_ = inEnd_ = 0;
  return true;
}

void ClientConn::WriteHttp1() {
  Exchange* ex = h1ex_;
  if (!ex || h1Finished_) return;
  if (ex->reply == Exchange::Reply::Headers && !ex->replySent) {
    ex->replySent = true;
    int status = ex->status;
    bodyAllowed_ = !headRequest_ && status != 204 && status != 304 && status >= 200;
    chunked_ = bodyAllowed_ && version_ >= 11;
    if (!chunked_ && bodyAllowed_) keepAlive_ = false;  // the body ends with the connection
    auto reason = http::obsolete_reason(static_cast<http::status>(status));
    append(out_, fmt::format("HTTP/{}.{} {} {}\r\n", version_ / 10, version_ % 10, status,
                             std::string_view(reason.data(), reason.size())));
    for (size_t i = 0; i < ex->responseFields.size(); i++)
      appendField(out_, ex->responseFields.Name(i), ex->responseFields.Value(i));
    if (chunked_) append(out_, "Transfer-Encoding: chunked\r\n");
    if (!keepAlive_) append(out_, "Connection: close\r\n");
    append(out_, "\r\n");
  }
  if (!ex->replySent) return;
  size_t total = ex->responseBody.size();
  if (total) {
    if (bodyAllowed_) {
      if (chunked_) {
        char size[24];
        auto end = fmt::format_to_n(size, sizeof size, "{:x}\r\n", total).out;
        append(out_, std::string_view(size, end - size));
      }
      while (!ex->responseBody.empty()) {
        size_t n;
        const uint8_t* p = ex->responseBody.Front(&n);
        out_.insert(out_.end(), p, p + n);
        ex->responseBody.Drop(n);
      }
      if (chunked_) append(out_, "\r\n");
    } else {
      ex->responseBody.Drop(total);
    }
    if (ex->upstream) ex->upstream->ResponseConsumed(ex, total);
  }
  if (ex->responseEnded && ex->responseBody.empty()) {
    if (chunked_) {
      append(out_, "0\r\n");
      if (!ex->responseBroken)
        for (size_t i = 0; i < ex->trailers.size(); i++)
          appendField(out_, ex->trailers.Name(i), ex->trailers.Value(i));
      append(out_, "\r\n");
    }
    h1Finished_ = true;
    if (out_.empty()) {  // nothing left to write: finish now
      FinishHttp1Exchange();
    }
  }
}

void ClientConn::FinishHttp1Exchange() {
  Exchange* ex = h1ex_;
  h1ex_ = nullptr;
  h1Finished_ = false;
  bool requestDone = reader_.done();
  reader_.Finish();
  if (ex) Release(ex);
  if (!keepAlive_ || !requestDone) {
    closeAfterWrite_ = true;  // the connection's bytes no longer frame requests
    return;
  }
  // Kept alive: idle until the next request's first byte (which may be here).
  Arm(Deadline::Idle);
  FeedHttp1();
}

void ClientConn::RejectHttp1(int status) {
  std::string_view text =
      status == 431 ? "431 Request Header Fields Too Large" : "400 Bad Request";
  append(out_, fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
                           "Connection: close\r\n\r\n{}",
                           text, text));
  reader_.Finish();
  inBegin_ = inEnd_ = 0;
  Disarm();
  closeAfterWrite_ = true;
}

}  // namespace morrow::relay
