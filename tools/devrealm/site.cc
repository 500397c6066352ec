/*
 * Serves the development account site from one acceptor bound to 127.0.0.1. Each accepted
 * connection becomes a Session on its own strand, which reads one request at a time, passes it to
 * Impl::handle and writes the Answer. After the write it either reads the next request or shuts
 * the connection down. The sign-in flow runs authorize (GET), then its form post, then token, then
 * launch, with Accounts issuing and checking codes, tokens and tickets. Sessions hold a shared
 * pointer to Impl, so it outlives every open connection, and an atomic count of live sessions caps
 * connections at kMaxConnections.
 */
#include "devrealm/site.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include "devrealm/sign_in_page.h"
#include "devrealm/url_form.h"

namespace morrow::devrealm {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Matched exactly against the request path with its query removed.
constexpr std::string_view kAuthorizePath = "/api/identity/companion/authorize";
constexpr std::string_view kTokenPath = "/api/identity/companion/token";
constexpr std::string_view kLaunchPath = "/api/identity/companion/launch";
constexpr std::string_view kDownloadsPrefix = "/downloads/";
// The authorize request's parameters, carried through the sign-in form.
constexpr std::string_view kAuthorizeParams[] = {"client_id", "code_challenge", "code_challenge_method",
                                                 "redirect_uri", "response_type", "state"};

using Request = http::request<http::string_body>;

// A reply and what the log says of it.
struct Answer {
  // The message is what gets written; status and bytes exist only for the log line.
  http::message_generator msg;
  unsigned status;
  uint64_t bytes;
};

Answer stringReply(const Request& req, http::status status, std::string contentType, std::string body,
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::server, "morrow-devrealm");
  res.set(http::field::content_type, contentType);
  res.set(http::field::cache_control, "no-store");
  // Extra headers are set after the defaults, so they can replace them.
  for (auto& [k, v] : headers) res.set(k, v);
  uint64_t n = body.size();
  res.body() = std::move(body);
  res.keep_alive(req.keep_alive());
  // Content-Length is computed before a HEAD reply's body is cleared, so HEAD reports the same
  // length without sending the body. The logged byte count is still the body size.
  res.prepare_payload();
  if (req.method() == http::verb::head) res.body().clear();
  unsigned st = static_cast<unsigned>(status);
  return {http::message_generator(std::move(res)), st, n};
}

Answer jsonReply(const Request& req, int status, const nlohmann::json& doc) {
  return stringReply(req, static_cast<http::status>(status), "application/json", doc.dump() + "\n");
}

Answer siteError(const Request& req, int status, std::string_view error, std::string_view message) {
  return jsonReply(req, status, {{"error", error}, {"message", message}});
}

Answer textReply(const Request& req, http::status status, std::string text) {
  return stringReply(req, status, "text/plain; charset=utf-8", std::move(text) + "\n");
}

Answer redirect(const Request& req, const std::string& location) {
  // A 302 reply with an empty body and the given Location.
  return stringReply(req, http::status::found, "text/plain; charset=utf-8", "", {{"Location", location}});
}

// The redirect goes back to the companion on this computer, never elsewhere.
bool loopbackRedirect(std::string_view uri) {
  return uri.starts_with("http://127.0.0.1:") || uri.starts_with("http://localhost:") ||
         uri.starts_with("http://[::1]:");
}

std::string withQuery(const std::string& uri, const std::string& query) {
  return uri + (uri.find('?') == std::string::npos ? "?" : "&") + query;
}

std::string member(const nlohmann::json& doc, const char* key) {
  // Returns an empty string for a non-object document, a missing key or a non-string value, so
  // callers simply compare against the expected text.
  if (!doc.is_object()) return {};
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

struct Site::Impl : std::enable_shared_from_this<Site::Impl> {
  Impl(asio::io_context& io, Accounts& accounts, std::string downloads, LogFn log)
      : io_(io), acceptor_(asio::make_strand(io)), accounts_(accounts), downloads_(std::move(downloads)),
        log_(std::move(log)) {}

  void accept() {
    acceptor_.async_accept(asio::make_strand(io_), [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
      // Once Stop has closed the acceptor, the handler returns without re-arming, which ends the
      // accept loop. Any other error only drops that one socket.
      if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) return;
      if (!ec) {
        // The count covers sessions still alive; a refused socket is closed right away with no
        // reply.
        if (self->connections_ >= kMaxConnections) {
          self->log_("site: refused a connection: 64 are open");
          beast::error_code ignored;
          s.close(ignored);
        } else {
          // The session keeps itself alive through the shared pointers captured in its pending
          // handlers, and it ends when no read or write is pending.
          std::make_shared<Session>(self, std::move(s))->read();
        }
      }
      self->accept();
    });
  }

  struct Session : std::enable_shared_from_this<Session> {
    Session(std::shared_ptr<Impl> site, tcp::socket s) : site_(std::move(site)), stream_(std::move(s)) {
      // The counter follows the session's lifetime. It is atomic because sessions on different
      // strands change it.
      site_->connections_++;
    }
    ~Session() { site_->connections_--; }

    void read() {
      // A new parser is made for every request, since one parser handles a single message. buffer_
      // is kept, so bytes already read of a following request are not lost.
      parser_.emplace();
      parser_->header_limit(kMaxHead);
      parser_->body_limit(kMaxBody);
      // The first byte of a further request may take the idle time; the
      // rest of a request must come within the read time.
      stream_.expires_after(first_ ? 10s : 30s);
      first_ = false;
      http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
        self->onRead(ec);
      });
    }

    void onRead(beast::error_code ec) {
      // Clean ends and timeouts close the connection without a reply.
      if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof) return close();
      if (ec) {
        if (ec == http::error::body_limit || ec == http::error::header_limit) {
          site_->log_(fmt::format("site: refused a request: {}", ec.message()));
          // The real request was never parsed, so the 413 reply is built from a blank HTTP/1.1
          // request, and the connection closes after it.
          Request req;
          req.version(11);
          req.keep_alive(false);
          return write(textReply(req, http::status::payload_too_large, "the request is too large"), false);
        }
        return close();
      }
      Request req = parser_->release();
      bool keep = req.keep_alive();
      Answer a = site_->handle(req);
      std::string target(req.target());
      // The query is cut from the logged path because it may carry a code or state.
      site_->log_(fmt::format("site: {} {} {} {} bytes", std::string(req.method_string()),
                              target.substr(0, target.find('?')), a.status, a.bytes));
      write(std::move(a), keep);
    }

    void write(Answer a, bool keep) {
      // Ten minutes is enough to send a whole patch file.
      stream_.expires_after(10min);  // a patch download over loopback
      beast::async_write(stream_, std::move(a.msg), [self = shared_from_this(), keep](beast::error_code ec, size_t) {
        // The next request is read only when the request asked for keep-alive and the write
        // succeeded.
        if (ec || !keep) return self->close();
        self->read();
      });
    }

    void close() {
      beast::error_code ignored;
      // Only the sending side is shut down; the socket itself closes when the session's last
      // reference is released.
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    std::shared_ptr<Impl> site_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    bool first_ = true;
  };

  Answer handle(const Request& req) {
    std::string target(req.target());
    // "/a?x=1" splits into "/a" and "x=1"; "/a?" gives an empty query.
    std::string path = target.substr(0, target.find('?'));
    std::string rawQuery = path.size() < target.size() ? target.substr(path.size() + 1) : std::string();
    auto verb = req.method();
    // HEAD is accepted everywhere GET is.
    bool get = verb == http::verb::get || verb == http::verb::head;
    if (path == kAuthorizePath) {
      if (get) return authorize(req, parseForm(rawQuery));
      if (verb == http::verb::post) return authorizeForm(req);
    } else if (path == kTokenPath) {
      if (verb == http::verb::post) return token(req);
    } else if (path == kLaunchPath) {
      if (verb == http::verb::post) return launch(req);
    } else if (path.starts_with(kDownloadsPrefix)) {
      if (get) return download(req, path.substr(kDownloadsPrefix.size()));
    } else if (path == "/download/" || path == "/download") {
      if (get) return stringReply(req, http::status::ok, "text/html; charset=utf-8", downloadPage());
    } else if (path == "/") {
      if (get) return stringReply(req, http::status::ok, "text/html; charset=utf-8", frontPage());
    } else {
      return textReply(req, http::status::not_found, "not found");
    }
    // A known path with the wrong method gets 405, and an unknown path gets 404.
    return textReply(req, http::status::method_not_allowed, "method not allowed");
  }

  // The authorize parameters, or the reason they do not do.
  std::optional<std::string> checkAuthorize(const std::map<std::string, std::string>& q) {
    auto v = [&](std::string_view k) {
      auto it = q.find(std::string(k));
      return it == q.end() ? std::string() : it->second;
    };
    // The checks run in order, and the first failure decides the message.
    if (v("client_id") != kClientID) return "unknown client";
    // The challenge must be exactly 43 characters, and state must be 1 to 512 characters.
    if (v("response_type") != "code" || v("code_challenge_method") != "S256" || v("code_challenge").size() != 43 ||
        v("state").empty() || v("state").size() > 512) {
      return "the sign-in request is incomplete";
    }
    if (!loopbackRedirect(v("redirect_uri")) || v("redirect_uri").size() > 512) {
      return "the sign-in returns only to the companion on this computer";
    }
    return std::nullopt;
  }

  std::map<std::string, std::string> authorizeParams(const std::map<std::string, std::string>& q) {
    std::map<std::string, std::string> p;
    for (auto k : kAuthorizeParams) {
      // Only the listed keys are kept, so form fields such as "account" or "action" are not echoed
      // back into the hidden inputs.
      if (auto it = q.find(std::string(k)); it != q.end()) p.emplace(*it);
    }
    return p;
  }

  Answer authorize(const Request& req, const std::map<std::string, std::string>& q) {
    if (auto why = checkAuthorize(q)) return textReply(req, http::status::bad_request, *why);
    return stringReply(req, http::status::ok, "text/html; charset=utf-8", signInPage(authorizeParams(q), ""));
  }

  Answer authorizeForm(const Request& req) {
    auto form = parseForm(req.body());
    // The posted form is checked again because the hidden fields come back from the browser.
    if (auto why = checkAuthorize(form)) return textReply(req, http::status::bad_request, *why);
    // operator[] on the mutable map is used here; checkAuthorize has already required redirect_uri
    // and state to be non-empty.
    const std::string& redirectURI = form["redirect_uri"];
    const std::string& state = form["state"];
    if (form["action"] == "cancel") {
      log_("sign-in: cancelled");
      return redirect(req, withQuery(redirectURI, "error=access_denied&state=" + queryEscape(state)));
    }
    std::string name = trimSpace(form["account"]);
    // The limit counts bytes after trimming. A bad name re-shows the form with a notice and status
    // 200 rather than an error.
    if (name.empty() || name.size() > 32) {
      return stringReply(req, http::status::ok, "text/html; charset=utf-8",
                         signInPage(authorizeParams(form), "Type an account name of 1 to 32 characters."));
    }
    std::string id = "dev-";
    // Every byte that is not a letter or digit becomes '-', so "Ann Lee" gives the id
    // "dev-ann-lee".
    for (unsigned char c : name) id += std::isalnum(c) ? static_cast<char>(std::tolower(c)) : '-';
    // The code Accounts returns is bound to this challenge and redirect URI, which the token
    // exchange must present again.
    std::string code = accounts_.grant({id, name}, form["code_challenge"], redirectURI);
    log_(fmt::format("sign-in: {} signed in", name));
    return redirect(req, withQuery(redirectURI, "code=" + queryEscape(code) + "&state=" + queryEscape(state)));
  }

  Answer tokens(const Request& req, std::variant<Tokens, Refusal> r) {
    // A Refusal becomes a JSON error carrying its own status; Tokens become the 200 body.
    if (auto* no = std::get_if<Refusal>(&r)) return siteError(req, no->status, no->error, no->message);
    const Tokens& t = std::get<Tokens>(r);
    return jsonReply(req, 200,
                     {{"access_token", t.access},
                      {"expires_in", t.expiresIn},
                      {"refresh_token", t.refresh},
                      {"account", {{"id", t.account.id}, {"username", t.account.username}}}});
  }

  Answer token(const Request& req) {
    // Parsing without exceptions turns invalid JSON into a discarded value, which is not an object
    // and is answered with 400.
    auto doc = nlohmann::json::parse(req.body(), nullptr, false);
    if (!doc.is_object()) return siteError(req, 400, "invalid_request", "send a JSON object");
    if (member(doc, "client_id") != kClientID) return siteError(req, 400, "invalid_client", "unknown client");
    std::string grant = member(doc, "grant_type");
    if (grant == "authorization_code") {
      return tokens(req, accounts_.exchange(member(doc, "code"), member(doc, "code_verifier"),
                                            member(doc, "redirect_uri")));
    }
    if (grant == "refresh_token") return tokens(req, accounts_.refresh(member(doc, "refresh_token")));
    return siteError(req, 400, "unsupported_grant_type", "unknown grant type");
  }

  Answer launch(const Request& req) {
    std::string auth(req[http::field::authorization]);
    // The scheme check is case-sensitive, and the token is everything after the 7 characters of
    // "Bearer ".
    if (!auth.starts_with("Bearer ")) return siteError(req, 401, "unauthorized", "sign in first");
    auto doc = nlohmann::json::parse(req.body(), nullptr, false);
    // A body that is not a JSON object gives an empty realm, which is passed on to ticket as it
    // is.
    auto r = accounts_.ticket(auth.substr(7), member(doc, "realm"));
    if (auto* no = std::get_if<Refusal>(&r)) return siteError(req, no->status, no->error, no->message);
    log_(fmt::format("launch: a ticket for realm {}", member(doc, "realm")));
    return jsonReply(req, 200, {{"ticket", std::get<std::string>(r)}});
  }

  // A published file: a plain relative path of plain names, no hidden ones.
  Answer download(const Request& req, const std::string& rel) {
    // '+' stays literal in file names; only %XX escapes are decoded.
    std::string name = queryUnescape(rel, false);
    bool plain = !name.empty() && name.size() < 256 && name.find('\\') == std::string::npos &&
                 name.find('\0') == std::string::npos;
    // The loop also runs when start equals the length, so a trailing "/" yields an empty last part
    // and is rejected.
    for (size_t start = 0; plain && start <= name.size();) {
      size_t end = name.find('/', start);
      if (end == std::string::npos) end = name.size();
      std::string_view part(name.data() + start, end - start);
      // This rejects ".", "..", hidden names, "a//b" and a leading "/".
      if (part.empty() || part.starts_with(".")) plain = false;
      start = end + 1;
    }
    if (!plain) return textReply(req, http::status::not_found, "not found");
    std::string path = downloads_ + "/" + name;
    http::file_body::value_type body;
    beast::error_code ec;
    std::error_code fec;
    // Directories and other non-regular files are answered with 404.
    if (!std::filesystem::is_regular_file(path, fec)) return textReply(req, http::status::not_found, "not found");
    body.open(path.c_str(), beast::file_mode::scan, ec);
    if (ec) return textReply(req, http::status::not_found, "not found");
    uint64_t size = body.size();
    http::response<http::file_body> res{std::piecewise_construct, std::make_tuple(std::move(body)),
                                        std::make_tuple(http::status::ok, req.version())};
    res.set(http::field::server, "morrow-devrealm");
    // The content type comes from the extension only.
    res.set(http::field::content_type, name.ends_with(".json") ? "application/json" : "application/octet-stream");
    res.set(http::field::cache_control, "no-cache");
    res.content_length(size);
    res.keep_alive(req.keep_alive());
    if (req.method() == http::verb::head) {
      // HEAD gets an empty body with the file's length and is logged as 0 bytes; the opened file
      // is dropped.
      http::response<http::empty_body> head{http::status::ok, req.version()};
      head.set(http::field::content_type, res[http::field::content_type]);
      head.content_length(size);
      head.keep_alive(req.keep_alive());
      return {http::message_generator(std::move(head)), 200, 0};
    }
    return {http::message_generator(std::move(res)), 200, size};
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  Accounts& accounts_;
  std::string downloads_;
  LogFn log_;
  std::atomic<size_t> connections_{0};
};

Site::Site(asio::io_context& io, Accounts& accounts, std::string downloadsDir, LogFn log)
    : impl_(std::make_shared<Impl>(io, accounts, std::move(downloadsDir), std::move(log))) {}

Site::~Site() { Stop(); }

// Binds to loopback only. reuse_address lets a restart bind the port again right away, and each
// step runs only after the previous one succeeded.
core::Error Site::Listen(uint16_t port) {
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  impl_->acceptor_.open(ep.protocol(), ec);
  if (!ec) impl_->acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor_.bind(ep, ec);
  if (!ec) impl_->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return core::Errorf("the site cannot listen on 127.0.0.1:{}: {}", port, ec.message());
  impl_->accept();
  return {};
}

uint16_t Site::port() const {
  beast::error_code ec;
  // When the acceptor has no endpoint, the error is swallowed and the port is 0.
  return impl_->acceptor_.local_endpoint(ec).port();
}

void Site::Stop() {
  // The close is posted to the acceptor's strand, so it does not race the accept handler. The
  // lambda holds the shared Impl, so it still runs safely after Site is destroyed.
  asio::post(impl_->acceptor_.get_executor(), [impl = impl_] {
    beast::error_code ignored;
    impl->acceptor_.close(ignored);
  });
}

}  // namespace morrow::devrealm
