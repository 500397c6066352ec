// The reader of the HTTP/1.1 requests on one client connection, one request
// at a time: its head into an exchange (the method, the target in origin
// form, and the fields with lowercase names as HTTP/2 carries them, less
// those the relay drops), then its body into the exchange's ring as room
// allows. It owns no socket: the connection offers it the bytes it has and
// keeps those the reader did not take for the next offer.
//
//   reader.Start();
//   RequestReader::Head h = reader.ReadHead(bytes, &used);  // until Ready
//   reader.CopyHead(ex);
//   while (!reader.done()) reader.ReadBody(bytes, ex->requestBody, pool, &used);
//   reader.Finish();
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "relay/buffer.h"
#include "relay/exchange.h"

namespace morrow::relay {

class RequestReader {
 public:
  enum class Head : uint8_t {
    More,      // not complete yet: offer the same bytes again with more after them
    Ready,     // complete: CopyHead, then the body
    Bad,       // not a request head: answer 400
    TooLarge,  // over the head's limits (kMaxHeaderList among them): answer 431
  };
  enum class Body : uint8_t {
    More,  // the bytes or the ring's room ran out; the body goes on
    Done,  // the request's last byte has been read
    Bad,   // the body's framing is broken: the request cannot be finished
  };

  // Begins a request, forgetting the one before.
  void Start();
  // Forgets the request; started() is false until the next Start.
  void Finish() { parser_.reset(); }

  bool started() const { return parser_.has_value(); }
  bool headDone() const { return parser_ && parser_->is_header_done(); }
  // The whole request, body included, has been read.
  bool done() const { return parser_ && parser_->is_done(); }

  // Reads the head from `in`; `*used` tells how many bytes it took (none
  // until the head is complete: a head is read whole).
  Head ReadHead(std::span<const uint8_t> in, size_t* used);

  // After Ready: the request line and fields into `ex`.
  void CopyHead(Exchange* ex) const;
  unsigned version() const { return parser_->get().version(); }
  bool keepAlive() const { return parser_->get().keep_alive(); }
  // A HEAD request, whose response carries no body.
  bool headMethod() const;
  // The client waits for "100 Continue" before it sends the body.
  bool expectsContinue() const;
  // The HTTP2-Settings value when the request asks to switch to h2c in the
  // way the relay accepts (no body, "Upgrade: h2c", the field named in
  // "Connection" and present once); valid until the reader next changes.
  std::optional<std::string_view> h2cSettings() const;

  // After the head: reads body bytes from `in` into `ring`'s free room;
  // `*used` tells how many bytes of `in` it took (framing included).
  Body ReadBody(std::span<const uint8_t> in, Ring& ring, BufferPool& pool, size_t* used);

 private:
  using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;
  std::optional<Parser> parser_;
  // The fewest bytes the next body read must be offered (see ReadBody).
  size_t bodyWants_ = 0;
};

// The target a request names, as the login service is to see it: an
// absolute-form target ("http://host:port/p?q") loses its scheme and
// authority ("/p?q"; "/" when it has no path); any other is kept as it is.
std::string originForm(std::string_view target);

}  // namespace morrow::relay
