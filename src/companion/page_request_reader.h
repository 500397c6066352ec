// Reads one HTTP/1.1 request to the page server out of the bytes its
// connection receives, within the server's header and body limits.
//
// Beast's parser does the reading; this class decides what to offer it. A
// chunked body whose first chunk is its last ("0\r\n", then the rest)
// leaves the parser expecting the next offer to hold at least the five
// bytes of "0\r\n\r\n", which a client sending a few bytes at a time need
// not give: an offer is held back until it holds what the parser can take.
// And the bytes the parser cannot take yet (a chunk line, trailers) are
// capped, since its own limits cover only the header and the body.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "companion/page_server.h"

namespace morrow::companion {

class PageRequestReader {
 public:
  enum class Step {
    More,  // needs more bytes
    Done,  // the request is whole: take it with Release
    Bad,   // the request cannot be read; error() says why
  };

  explicit PageRequestReader(const PageServerLimits& limits);

  // Offers `in`: the bytes received and not yet taken, oldest first. *used
  // is set to how many were taken; the caller drops them and offers the
  // rest again with the next bytes received after them.
  Step Offer(std::string_view in, size_t* used);

  // Whether the request's header has been read, and the request so far.
  bool headerDone() const { return parser_.is_header_done(); }
  const http::request<http::string_body>& request() const { return parser_.get(); }

  // Why the request could not be read: http::error::header_limit (431),
  // http::error::body_limit (413), or another error of the request's form.
  boost::system::error_code error() const { return error_; }

  // The whole request, after Step::Done.
  http::request<http::string_body> Release() { return parser_.release(); }

 private:
  http::request_parser<http::string_body> parser_;
  const size_t untakenLimit_;  // bytes the parser may leave untaken
  size_t wants_ = 1;           // the fewest bytes the next offer must hold
  boost::system::error_code error_;
};

}  // namespace morrow::companion
