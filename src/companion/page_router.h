// Requests, replies and method-and-path routing for the page server.
//
// A route is a method and a path pattern: "/api/state" matches that path
// exactly, "/static/" (ending in "/") every path below it, and "/{$}" the
// path "/" alone. A request whose path matches no route is answered 404;
// one whose path matches only routes of other methods, 405 with an Allow
// header. A "GET" route also answers "HEAD" (the reply without its body).
//
//   Router routes;
//   routes.handle("GET", "/api/state", [&](const PageRequest& r) { ... });
//   routes.handle("POST", "/api/play", play, Runs::onOwnThread);
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/json_record.h"

namespace morrow::companion {

namespace http = boost::beast::http;

using PageResponse = http::response<http::string_body>;

// A request as the handlers see it: the message, and its target split into
// the decoded path and the raw query.
struct PageRequest {
  http::request<http::string_body> msg;
  std::string path;      // percent-decoded, always beginning with "/"
  std::string rawQuery;  // after "?", as sent

  // The first value of a query parameter, decoded ("+" is a space); empty
  // when absent.
  std::string query(std::string_view name) const;
  // The value of a header field (first of its name), empty when absent.
  std::string_view header(std::string_view name) const;
  // The body read as a JSON object (members matched without regard to letter
  // case); a body that is missing or not JSON reads as an empty object.
  core::Json jsonBody() const;
};

// The first value of the parameter `name` in a raw query ("a=1&k=x%20y"),
// decoded ("+" is a space); empty when absent. A pair whose escapes are
// malformed counts as absent.
std::string queryValue(std::string_view rawQuery, std::string_view name);

// Splits a request target ("/p%20q?x=1") into a PageRequest's path and
// query. Fails (nullopt) unless the target begins with "/" and every "%"
// escape in its path is well formed.
std::optional<PageRequest> parseTarget(http::request<http::string_body> msg);

// Reads one member of a JSON body as text; a missing member, or one that is
// not text, gives empty text.
std::string jsonText(const core::Json& body, std::string_view name);

// Where a handler runs. Most answer at once on the network thread that read
// the request; one that may wait (on the game, a lock or the account site)
// runs on a thread of its own and its reply is sent from there, so other
// requests never queue behind it.
enum class Runs { onNetwork, onOwnThread };

class Router {
 public:
  using Handler = std::function<PageResponse(const PageRequest&)>;

  struct Route {
    std::string method;
    std::string pattern;
    Handler handler;
    Runs runs = Runs::onNetwork;
  };

  // Adds a route after those added before.
  void handle(std::string_view method, std::string_view pattern, Handler handler,
              Runs runs = Runs::onNetwork);

  // The route for a method and a decoded path; nullptr, with the 404 or 405
  // reply in `refusal`, when there is none.
  const Route* find(std::string_view method, std::string_view path, PageResponse& refusal) const;

  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

// Replies.

// A plain-text reply, as an error page: Content-Type "text/plain;
// charset=utf-8" and X-Content-Type-Options "nosniff".
PageResponse textReply(http::status status, std::string body);

// A JSON object built from a map: its members in ascending key order.
core::OrderedJson jsonObject(const std::map<std::string, core::OrderedJson>& members);

// A JSON reply: Content-Type "application/json", Cache-Control "no-store",
// the value as compact JSON (invalid UTF-8 in texts replaced by U+FFFD).
// Objects keep the order they were built in: records in their field order,
// objects made by jsonObject in ascending key order.
PageResponse writeJSON(http::status status, const core::OrderedJson& value);

}  // namespace morrow::companion
