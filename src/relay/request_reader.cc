#include "relay/request_reader.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "core/text.h"
#include "relay/headers.h"

namespace morrow::relay {

namespace http = boost::beast::http;

namespace {

// The raw head: the request line and the fields with their white space and
// line ends.
constexpr size_t headLimit = 48 * 1024;

// The shortest end of a chunked body: "0\r\n\r\n".
constexpr size_t lastChunkSize = 5;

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

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void RequestReader::Start() {
  bodyWants_ = 0;
  parser_.emplace();
  parser_->header_limit(headLimit);
  parser_->body_limit(boost::none);  // bodies stream through; they are never held whole
}

RequestReader::Head RequestReader::ReadHead(std::span<const uint8_t> in, size_t* used) {
  boost::system::error_code ec;
  *used = parser_->put(boost::asio::buffer(in.data(), in.size()), ec);
  if (ec == http::error::need_more) return in.size() >= headLimit ? Head::TooLarge : Head::More;
  if (ec == http::error::header_limit) return Head::TooLarge;
  if (ec) return Head::Bad;
  // The field list, counted as HTTP/2 counts it, has the same cap on every path.
  const auto& req = parser_->get();
  size_t list = fieldSize(":method", req.method_string()) + fieldSize(":path", req.target());
  for (const auto& field : req) list += fieldSize(field.name_string(), field.value());
  return list > kMaxHeaderList ? Head::TooLarge : Head::Ready;
}

void RequestReader::CopyHead(Exchange* ex) const {
  const auto& req = parser_->get();
  ex->method.assign(req.method_string());
  ex->path = originForm(req.target());
  for (const auto& field : req) {
    std::string_view name = field.name_string();
    if (dropsHeader(name, Direction::Request)) continue;
    std::string lower(name);
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    ex->fields.Add(lower, field.value());
  }
}

bool RequestReader::headMethod() const { return parser_->get().method() == http::verb::head; }

bool RequestReader::expectsContinue() const {
  const auto& req = parser_->get();
  if (parser_->is_done() || req.version() < 11) return false;
  auto expect = req.find(http::field::expect);
  return expect != req.end() && core::EqualFold(expect->value(), "100-continue");
}

std::optional<std::string_view> RequestReader::h2cSettings() const {
  const auto& req = parser_->get();
  auto upgrade = req.find(http::field::upgrade);
  auto connection = req.find(http::field::connection);
  if (!parser_->is_done() || upgrade == req.end() || connection == req.end() ||
      !hasToken(upgrade->value(), "h2c") || !hasToken(connection->value(), "HTTP2-Settings") ||
      req.count("HTTP2-Settings") != 1)
    return std::nullopt;
  return req["HTTP2-Settings"];
}

RequestReader::Body RequestReader::ReadBody(std::span<const uint8_t> in, Ring& ring,
                                            BufferPool& pool, size_t* used) {
  *used = 0;
  if (in.size() < bodyWants_) return Body::More;
  size_t room;
  uint8_t* dst = ring.Back(pool, &room);
  if (room == 0) return Body::More;
  auto& body = parser_->get().body();
  body.data = dst;
  body.size = room;
  body.more = true;
  boost::system::error_code ec;
  *used = parser_->put(boost::asio::buffer(in.data(), in.size()), ec);
  ring.Commit(room - body.size);
  body.data = nullptr;
  // After "need more", an offer with nothing new would only get the same
  // answer. And when a chunked body's first chunk is its last ("0\r\n" with
  // the rest to come), Beast's parser asserts that the next offer holds five
  // bytes at least, counting on a chunk's CRLF before it. The body's end
  // ("0\r\n\r\n") is due anyway, so the next offer waits for that many.
  bodyWants_ = ec == http::error::need_more && *used == 0 ? std::max(in.size() + 1, lastChunkSize) : 0;
  if (ec && ec != http::error::need_more && ec != http::error::need_buffer) return Body::Bad;
  return parser_->is_done() ? Body::Done : Body::More;
}

std::string originForm(std::string_view target) {
  // absolute-URI: scheme "://" authority, then the path and query if any.
  size_t sep = target.find("://");
  if (sep == std::string_view::npos || sep == 0 || !isAlpha(target[0])) return std::string(target);
  for (char c : target.substr(0, sep))
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::string(target);
  size_t rest = target.find_first_of("/?", sep + 3);
  if (rest == std::string_view::npos) return "/";
  if (target[rest] == '?') return "/" + std::string(target.substr(rest));
  return std::string(target.substr(rest));
}

}  // namespace morrow::relay
