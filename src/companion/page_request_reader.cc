#include "companion/page_request_reader.h"

#include <algorithm>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

namespace morrow::companion {

namespace {

// The shortest end of a chunked body: "0\r\n\r\n".
constexpr size_t kLastChunkSize = 5;

}  // namespace

PageRequestReader::PageRequestReader(const PageServerLimits& limits)
    : untakenLimit_(limits.headerBytes) {
  parser_.header_limit(limits.headerBytes);
  parser_.body_limit(limits.bodyBytes);
  parser_.eager(true);  // header and body in one offer when both are there
}

PageRequestReader::Step PageRequestReader::Offer(std::string_view in, size_t* used) {
  *used = 0;
  if (error_) return Step::Bad;
  if (parser_.is_done()) return Step::Done;
  if (in.size() < wants_) return Step::More;

  boost::system::error_code ec;
  *used = parser_.put(boost::asio::buffer(in.data(), in.size()), ec);
  if (parser_.is_done()) return Step::Done;
  if (ec && ec != http::error::need_more) {
    error_ = ec;
    return Step::Bad;
  }
  const size_t untaken = in.size() - *used;
  if (untaken >= untakenLimit_) {
    error_ = headerDone() ? http::error::body_limit : http::error::header_limit;
    return Step::Bad;
  }
  // Offering the same bytes again would only get the same answer. And once
  // a chunked body's last chunk line is seen, the parser wants its whole end
  // in the next offer; what is untaken of a chunked body always holds the
  // rest of "0\r\n\r\n", so asking for five bytes never waits for more
  // than the client must send anyway.
  wants_ = untaken + 1;
  if (headerDone() && parser_.chunked()) wants_ = std::max(wants_, kLastChunkSize);
  return Step::More;
}

}  // namespace morrow::companion
