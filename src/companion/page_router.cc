/*
 * Builds the page server's view of a request and its replies. parseTarget splits a target into a
 * percent-decoded path and the query as sent, and queryValue later scans that query pair by pair,
 * decoding only what it compares. Router::find walks the routes in the order they were added and
 * takes the first whose pattern and method fit, otherwise building the 404 or 405 refusal.
 * textReply and writeJSON set their fixed headers on an HTTP/1.1 reply.
 */
#include "companion/page_router.h"

#include <boost/beast/http/field.hpp>

namespace morrow::companion {
namespace {

// Either letter case counts; -1 for any other character makes the escape malformed.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "%XX" escapes (and "+" as a space in a query); nullopt when an
// escape is malformed.
std::optional<std::string> unescape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // An escape needs two characters after "%": in "a%2" (size 3, i = 1), 1 + 2 >= 3, so it
      // fails.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexDigit(s[i + 1]);
      int lo = hexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%41" gives 4 * 16 + 1 = 65.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && query) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// True when `pattern` covers `path`.
bool matches(std::string_view pattern, std::string_view path) {
  if (pattern == "/{$}") return path == "/";
  // A prefix pattern also covers itself: "/static/" matches "/static/" and "/static/x", not
  // "/static".
  if (pattern.ends_with('/')) return path.starts_with(pattern);
  return path == pattern;
}

}  // namespace

std::string PageRequest::query(std::string_view name) const { return queryValue(rawQuery, name); }

std::string queryValue(std::string_view rawQuery, std::string_view name) {
  std::string_view rest = rawQuery;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    // The last pair has no "&" after it, so the scan ends with it; "a=1&&b=2" yields an empty
    // pair, which decodes to an empty key.
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq), true);
    // Keys are compared after decoding, so "k%20y=1" matches the name "k y"; the first matching
    // pair that decodes wins.
    if (!key || *key != name) continue;
    // A pair that does not decode is skipped, as if it were absent.
    auto value = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (value) return *value;
  }
  return {};
}

std::string_view PageRequest::header(std::string_view name) const {
  auto it = msg.find(boost::beast::string_view(name.data(), name.size()));
  if (it == msg.end()) return {};
  auto v = it->value();
  return {v.data(), v.size()};
}

core::Json PageRequest::jsonBody() const {
  auto doc = core::ParseJson(msg.body());
  if (!doc || !doc->is_object()) return core::Json::object();
  return *doc;
}

std::optional<PageRequest> parseTarget(http::request<http::string_body> msg) {
  std::string_view target(msg.target().data(), msg.target().size());
  if (!target.starts_with('/')) return std::nullopt;
  size_t q = target.find('?');
  // Outside a query "+" is kept as it is.
  auto path = unescape(target.substr(0, q), false);
  if (!path) return std::nullopt;
  PageRequest req;
  req.path = std::move(*path);
  if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));
  req.msg = std::move(msg);
  return req;
}

std::string jsonText(const core::Json& body, std::string_view name) {
  core::JsonReader reader(body);
  std::string out;
  // A member of another type leaves the text empty.
  if (reader.Read(name, out)) return {};
  return out;
}

void Router::handle(std::string_view method, std::string_view pattern, Handler handler,
                    Runs runs) {
  routes_.push_back({std::string(method), std::string(pattern), std::move(handler), runs});
}

const Router::Route* Router::find(std::string_view method, std::string_view path,
                                  PageResponse& refusal) const {
  std::string allow;
  for (const Route& r : routes_) {
    if (!matches(r.pattern, path)) continue;
    // The first fitting route wins even if a later one also matches; a HEAD request takes a GET
    // route.
    if (r.method == method || (r.method == "GET" && method == "HEAD")) return &r;
    std::string methods = r.method == "GET" ? "GET, HEAD" : r.method;
    // Each method enters Allow once, in route order: POST and GET routes on one path, asked with
    // PUT, give "POST, GET, HEAD".
    if (allow.find(methods) == std::string::npos) allow += (allow.empty() ? "" : ", ") + methods;
  }
  if (allow.empty()) {
    refusal = textReply(http::status::not_found, "404 page not found\n");
  } else {
    refusal = textReply(http::status::method_not_allowed, "Method Not Allowed\n");
    refusal.set(http::field::allow, allow);
  }
  return nullptr;
}

PageResponse textReply(http::status status, std::string body) {
  // 11 is Beast's number for HTTP/1.1.
  PageResponse res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  return res;
}

core::OrderedJson jsonObject(const std::map<std::string, core::OrderedJson>& members) {
  core::OrderedJson obj = core::OrderedJson::object();
  // A std::map iterates in ascending key order, and the object keeps that insertion order.
  for (const auto& [k, v] : members) obj[k] = v;
  return obj;
}

PageResponse writeJSON(http::status status, const core::OrderedJson& value) {
  PageResponse res{status, 11};
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-store");
  res.body() = core::DumpJson(value) + "\n";
  return res;
}

}  // namespace morrow::companion
