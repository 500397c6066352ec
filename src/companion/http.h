// The companion's one way to speak HTTP to the outside world.
//
// HttpClient wraps libcurl: proxies come from the environment (curl's own
// http_proxy, https_proxy, all_proxy and no_proxy handling) unless a client
// is made `direct`; redirects are followed (at most 10 by default, none for
// a request that says so); no header is sent that the caller did not ask
// for besides User-Agent (and what HTTP itself needs); TLS is
// checked against the system's CA store; only http and https are spoken,
// also after a redirect. Every exchange observes a Context: cancelling it
// stops the transfer at once, and its deadline bounds the transfer.
//
//   HttpClient client({.timeout = 20s});
//   auto reply = client.Do(ctx, {.method = "POST", .url = url, .body = json});
//   if (!reply) return reply.error();          // no reply at all
//   if (reply->status != 200) ...
//
// A client is cheap, holds no connection between requests and may be used
// from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace morrow::companion {

using core::Context;
using core::Error;
using core::Result;

// Header fields in the order they were sent or received.
struct HttpHeaders {
  std::vector<std::pair<std::string, std::string>> fields;

  // The first value of the field `name` (compared without regard to case),
  // or empty text when there is none.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Add(std::string name, std::string value) {
    fields.emplace_back(std::move(name), std::move(value));
  }
};

struct HttpRequest {
  std::string method = "GET";  // "GET", "POST", "HEAD", or another token
  std::string url{};
  // Added after User-Agent. A name or value holding CR, LF or NUL is refused.
  HttpHeaders headers{};
  // Sent as the request body (for POST; "POST" with an empty body sends
  // Content-Length 0).
  std::string body{};
  // Bytes of the final response's body to take; a longer body is cut there
  // (the transfer stops, and Do sets `truncated`). Negative: no limit.
  int64_t bodyLimit = -1;
  // False: a 3xx reply is the response, whatever the client's maxRedirects.
  // For requests whose body or headers carry a secret, which a redirect
  // would carry on to wherever the reply points.
  bool followRedirects = true;
};

// What the final response (after redirects) said before its body.
struct HttpResponseHead {
  int status = 0;
  HttpHeaders headers;
  // The declared Content-Length, or -1 when the response declares none.
  int64_t contentLength = -1;
  // The address that answered (the last one after redirects).
  std::string url;
};

struct HttpResponse : HttpResponseHead {
  std::string body;
  // True when the body went on past the request's bodyLimit.
  bool truncated = false;
};

class HttpClient {
 public:
  using Duration = std::chrono::milliseconds;

  // Limits of every exchange the client makes. Zero means no limit; the
  // context's deadline applies in any case.
  struct Options {
    // The whole exchange: name lookup, connecting, sending, and reading the
    // reply to the end of its body.
    Duration timeout{0};
    // Name lookup, TCP connect and TLS handshake.
    Duration connectTimeout{0};
    // From the start of the exchange, and again from each redirect, until
    // the next response's head has arrived.
    Duration headerTimeout{0};
    // Never use a proxy, whatever the environment says.
    bool direct = false;
    // Redirects followed; 0 makes a 3xx reply the response.
    int maxRedirects = 10;
  };

  HttpClient();
  explicit HttpClient(Options options);

  // Sends `req` and reads the final response and its body (at most
  // req.bodyLimit bytes). Any HTTP status is a response; an error means no
  // complete response: the request could not be built (bad address or
  // header), the site was not reached, a limit passed, the transfer broke
  // off, or ctx ended (the error then wraps ctx.Err()).
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) const;

  // Like Do, but hands over the response as it arrives: onHead once, as
  // soon as the final response's head has ended (before any body byte, and
  // also when the body then breaks off or never comes); then onBody
  // for each piece of the body (never more than req.bodyLimit bytes in
  // all; the transfer then stops without error). An error returned by a
  // callback ends the transfer and is returned unchanged. onBody may be
  // empty to discard the body. A transport error after onHead ran means the
  // body was cut off; before it, that no response arrived.
  using HeadFn = std::function<Error(const HttpResponseHead&)>;
  using BodyFn = std::function<Error(std::string_view piece)>;
  Error Stream(const Context& ctx, const HttpRequest& req, const HeadFn& onHead,
               const BodyFn& onBody) const;

  const Options& options() const { return options_; }

  // "MorrowCompanion/" and the build's version, sent with every request.
  static std::string UserAgent();

 private:
  Error run(const Context& ctx, const HttpRequest& req, const HeadFn& onHead,
            const BodyFn& onBody, bool* truncated) const;

  Options options_;
};

}  // namespace morrow::companion
