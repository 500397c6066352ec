// The HTTP/1.1 half of ClientConn: requests parsed with Beast's parser,
// their bodies streamed into the exchange's ring, responses written with
// chunked transfer coding so that upstream trailers can follow the body.

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "core/text.h"
#include "relay/client.h"
#include "relay/server.h"
#include "relay/upstream.h"

namespace morrow::relay {

namespace http = boost::beast::http;
namespace asio = boost::asio;

namespace {

constexpr size_t headerLimit = 48 * 1024;

// True when the comma-separated list `values` holds `token` (any case).
bool hasToken(std::string_view values, std::string_view token) {
  while (!values.empty()) {
    size_t comma = values.find(',');
    if (core::EqualFold(core::TrimSpace(values.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    values.remove_prefix(comma + 1);
  }
  return false;
}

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

// Copies an HTTP/1.1 request's header fields into the exchange with
// lowercase names (as HTTP/2 carries them), less those the relay drops.
template <class Request>
void copyRequestFields(const Request& req, Exchange* ex) {
  for (const auto& field : req) {
    std::string_view name = field.name_string();
    if (dropsHeader(name, Direction::Request)) continue;
    std::string lower(name);
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    ex->fields.Add(lower, field.value());
  }
}

}  // namespace

bool ClientConn::Http1WantsRead() const {
  if (!parser_ || !parser_->is_header_done()) return true;  // a head is due
  if (inBegin_ != inEnd_) return false;  // parsed bytes wait for room first
  if (!parser_->is_done()) return !h1ex_ || !h1ex_->upstream || h1ex_->requestBody.space() > 0;
  return true;  // watch for the client leaving (or the next request)
}

void ClientConn::FeedHttp1() {
  while (!closed_ && mode_ == Mode::Http1) {
    if (!parser_) {
      if (h1ex_) return;  // the previous response is still going out
      parser_.emplace();
      parser_->header_limit(headerLimit);
      parser_->body_limit(boost::none);
    }
    if (inBegin_ == inEnd_) return;
    boost::system::error_code ec;
    if (!parser_->is_header_done()) {
      size_t used = parser_->put(asio::buffer(in_.data() + inBegin_, inEnd_ - inBegin_), ec);
      inBegin_ += used;
      if (ec == http::error::need_more) {
        if (inEnd_ - inBegin_ >= headerLimit || (inBegin_ == 0 && inEnd_ == in_.size()))
          return RejectHttp1(431);
        return;
      }
      if (ec) return RejectHttp1(ec == http::error::header_limit ? 431 : 400);
      headerTimer_.cancel();
      if (!BeginHttp1Request()) return;
      continue;
    }
    if (parser_->is_done()) return;  // pipelined bytes wait for the response
    Exchange* ex = h1ex_;
    size_t room;
    uint8_t* dst = ex->requestBody.Back(srv_.pool(), &room);
    if (room == 0) return;  // the ring is full: wait for upstream to drain it
    auto& body = parser_->get().body();
    body.data = dst;
    body.size = room;
    body.more = true;
    size_t used = parser_->put(asio::buffer(in_.data() + inBegin_, inEnd_ - inBegin_), ec);
    inBegin_ += used;
    size_t got = room - body.size;
    body.data = nullptr;
    ex->requestBody.Commit(got);
    if (ec && ec != http::error::need_more && ec != http::error::need_buffer) {
      return Teardown();  // a broken body: the request is abandoned
    }
    if (parser_->is_done()) ex->requestEnded = true;
    if (!ex->upstream) {
      ex->requestBody.Drop(ex->requestBody.size());  // the answer is already decided
    } else if (got || ex->requestEnded) {
      ex->upstream->RequestDataReady(ex);
    }
    if (used == 0 && got == 0 && !ex->requestEnded) return;
  }
}

bool ClientConn::BeginHttp1Request() {
  auto& req = parser_->get();
  version_ = req.version();
  keepAlive_ = req.keep_alive();
  headRequest_ = req.method() == http::verb::head;

  auto upgrade = req.find(http::field::upgrade);
  auto connection = req.find(http::field::connection);
  if (parser_->is_done() && upgrade != req.end() && connection != req.end() &&
      hasToken(upgrade->value(), "h2c") && hasToken(connection->value(), "HTTP2-Settings") &&
      req.count("HTTP2-Settings") == 1) {
    if (UpgradeToHttp2(req["HTTP2-Settings"])) return false;
  }

  auto* ex = srv_.NewExchange();
  Link(ex);
  h1ex_ = ex;
  ex->method.assign(req.method_string());
  std::string_view target = req.target();
  if (target.starts_with("http://") || target.starts_with("https://")) {
    // absolute form: keep the path and query only
    size_t slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  ex->path.assign(target);
  copyRequestFields(req, ex);
  ex->requestEnded = parser_->is_done();
  if (!ex->requestEnded && version_ >= 11) {
    auto expect = req.find(http::field::expect);
    if (expect != req.end() && core::EqualFold(expect->value(), "100-continue"))
      append(out_, "HTTP/1.1 100 Continue\r\n\r\n");
  }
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
  auto& req = parser_->get();
  // A server's upgrade ignores the user data it is given: set it here.
  nghttp2_session_set_stream_user_data(session_, 1, ex);
  ex->clientStream = 1;
  Link(ex);
  ex->method.assign(req.method_string());
  ex->path.assign(req.target());
  copyRequestFields(req, ex);
  ex->requestEnded = true;
  parser_.reset();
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
  bool requestDone = parser_ && parser_->is_done();
  parser_.reset();
  if (ex) Release(ex);
  if (!keepAlive_ || !requestDone) {
    closeAfterWrite_ = true;  // the connection's bytes no longer frame requests
    return;
  }
  ArmHeaderTimer();
  FeedHttp1();
}

void ClientConn::RejectHttp1(int status) {
  std::string_view text =
      status == 431 ? "431 Request Header Fields Too Large" : "400 Bad Request";
  append(out_, fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
                           "Connection: close\r\n\r\n{}",
                           text, text));
  parser_.reset();
  inBegin_ = inEnd_ = 0;
  headerTimer_.cancel();
  closeAfterWrite_ = true;
}

}  // namespace morrow::relay
