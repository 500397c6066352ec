/*
 * Runs a loopback HTTP/1.1 server for tests, with a fake sign-in service on top of it. The
 * constructor binds a port the system picks and starts an accept thread. Each accepted socket gets
 * a Conn and its own thread running Serve, which parses a request with Beast, records it in
 * received_, picks a reply through Dispatch and writes it by hand in Send, so that delays, pacing,
 * repeats and false lengths can be scripted. Routes, queued replies, the received list, the
 * connection list and the stop flag all share mu_. Stop must wake and join every thread before the
 * acceptor is closed.
 */
#include "support/fake_site.h"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>
#include <openssl/sha.h>

#include <stdexcept>

#include "core/text.h"

namespace morrow::testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// ---- Request and Reply --------------------------------------------------

std::string Request::Header(std::string_view name) const {
  // A linear scan, so the first header in arrival order wins when a name repeats; it also returns
  // "" for a header sent with an empty value, and HasHeader tells those two cases apart.
  for (const auto& [k, v] : headers)
    if (core::EqualFold(k, name)) return v;
  return {};
}

bool Request::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (core::EqualFold(k, name)) return true;
  return false;
}

nlohmann::json Request::Json() const {
  // With exceptions off, nlohmann returns a discarded value on bad input instead of throwing;
  // Member treats it as a non-object and yields empty strings.
  return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
}

Reply Reply::Status(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Reply::Json(const nlohmann::json& doc, int status) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = doc.dump();
  return r;
}

Reply Reply::Text(std::string body, std::string contentType) {
  Reply r;
  r.headers = {{"Content-Type", std::move(contentType)}};
  r.body = std::move(body);
  return r;
}

Reply Reply::Redirect(std::string location, int status) {
  Reply r;
  r.status = status;
  r.headers = {{"Location", std::move(location)}};
  return r;
}

// ---- Query helpers ------------------------------------------------------

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // Unreserved characters pass through, a space becomes '+', and every other byte becomes %XX in
    // upper-case hex, so "a b/é" becomes "a+b%2F%C3%A9".
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      auto hex = core::Unhex(s.substr(i + 1, 2));
      if (hex) {
        out += *hex;
        // Skips the two hex digits; the loop's ++i then moves past them.
        i += 2;
      } else {
        out += s[i];
      }
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    // Splits before decoding, so an encoded %26 stays inside its value. For example, "a=1&&b"
    // gives ("a","1") and ("b",""): the empty part is skipped and a key without '=' gets "".
    auto amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(QueryUnescape(part), "");
    } else {
      out.emplace_back(QueryUnescape(part.substr(0, eq)), QueryUnescape(part.substr(eq + 1)));
    }
  }
  return out;
}

// ---- FakeSite -------------------------------------------------------------

struct FakeSite::Impl {
  asio::io_context io;
  // The io_context is never run: accept, read and write are blocking calls made on the server's
  // own threads.
  tcp::acceptor acceptor{io};
};

// One accepted connection. Its thread owns the socket; Stop only shuts the
// socket down (under mu, so never after the thread closed it) to wake a
// blocked read or write.
struct FakeSite::Conn {
  explicit Conn(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  std::mutex mu;
  bool closed = false;

  void Close() {
    std::lock_guard lock(mu);
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
    closed = true;
  }
  void Interrupt() {
    std::lock_guard lock(mu);
    if (!closed) ::shutdown(socket.native_handle(), SHUT_RDWR);
  }
};

FakeSite::FakeSite() : impl_(std::make_unique<Impl>()) {
  // Port 0 lets the system choose, and the real port is read back from local_endpoint. These calls
  // pass no error_code, so they throw on failure, and a constructed FakeSite is always listening.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Started last, after the acceptor listens and port_ is set.
  acceptThread_ = std::thread([this] { AcceptLoop(); });
}

FakeSite::~FakeSite() { Stop(); }

std::string FakeSite::origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::string FakeSite::url(std::string_view path) const { return origin() + std::string(path); }

void FakeSite::Route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mu_);
  // operator[] replaces any handler already set for the same method and path.
  routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeSite::Serve(std::string method, std::string path, Reply reply) {
  // The reply is captured by value, so each request gets its own copy.
  Route(std::move(method), std::move(path), [reply](const Request&) { return reply; });
}

void FakeSite::Queue(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(mu_);
  // Appended at the back; Dispatch takes replies from the front, so they go out in the order
  // queued.
  queued_[{std::move(method), std::move(path)}].push_back(std::move(reply));
}

std::vector<Request> FakeSite::Received() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so the caller can inspect it while server threads keep appending.
  return received_;
}

std::vector<Request> FakeSite::Received(std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<Request> out;
  for (const auto& r : received_)
    if (r.path == path) out.push_back(r);
  return out;
}

// Builds the filtered copy only to count it.
size_t FakeSite::Count(std::string_view path) const { return Received(path).size(); }

void FakeSite::ClearReceived() {
  std::lock_guard lock(mu_);
  received_.clear();
}

void FakeSite::Stop() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(mu_);
    // A second call, such as the destructor after an explicit Stop, returns here.
    if (stopping_) return;
    stopping_ = true;
    // Copied so that Interrupt runs without mu_; the shared_ptr keeps each Conn alive.
    conns = conns_;
  }
  // Wakes any Sleep inside Send, so delayed replies abort at once.
  stopCv_.notify_all();
  // Wakes the blocked accept (Linux answers it with EINVAL).
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  // Once joined, the accept loop has returned, so conns_ and threads_ no longer grow.
  if (acceptThread_.joinable()) acceptThread_.join();
  for (auto& c : conns) c->Interrupt();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // Joined outside mu_ because each Serve thread locks mu_ to record requests and to sleep;
    // joining under the lock could deadlock.
    threads.swap(threads_);
    // Connections accepted after the copy above.
    for (auto& c : conns_) c->Interrupt();
  }
  for (auto& t : threads) t.join();
  boost::system::error_code ec;
  // Closed only after every thread has joined; the error is ignored.
  impl_->acceptor.close(ec);
}

bool FakeSite::Sleep(Millis d) {
  // Zero or negative delays return at once without touching mu_.
  if (d.count() <= 0) return true;
  std::unique_lock lock(mu_);
  // wait_for with a predicate returns true when stopping_ became true, so the result is inverted:
  // true means the whole delay passed.
  return !stopCv_.wait_for(lock, d, [this] { return stopping_; });
}

void FakeSite::AcceptLoop() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket s(impl_->io);
    // Blocking; the shutdown in Stop makes it return with an error.
    impl_->acceptor.accept(s, ec);
    std::lock_guard lock(mu_);
    // Checked under mu_ before anything is added, so a socket accepted while stopping is dropped
    // and closed by its destructor, and no thread starts after Stop took its copies.
    if (stopping_) return;
    // Any other accept error is retried.
    if (ec) continue;
    auto conn = std::make_shared<Conn>(std::move(s));
    conns_.push_back(conn);
    threads_.emplace_back([this, conn] { Serve(conn); });
  }
}

namespace {

// "/p?q", or "http://host/p?q" as a client sends it to a proxy.
void SplitTarget(std::string_view target, Request& req) {
  std::string_view rest = target;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos && !rest.starts_with("/")) {
    rest = rest.substr(scheme + 3);
    auto slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  auto q = rest.find('?');
  req.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) {
    req.rawQuery = std::string(rest.substr(q + 1));
    // map::emplace does not overwrite, so for "k=1&k=2" query["k"] is "1", while rawQuery keeps
    // both.
    for (auto& [k, v] : ParseQuery(req.rawQuery)) req.query.emplace(k, v);
  }
}

}  // namespace

void FakeSite::Serve(std::shared_ptr<Conn> conn) {
  // Kept across requests, so bytes read past one request start the next parse.
  beast::flat_buffer buffer;
  for (;;) {
    // A fresh parser for each request, since a Beast parser handles one message.
    http::request_parser<http::string_body> parser;
    // Bodies over 64 MiB make the read fail and end the connection.
    parser.body_limit(64 * 1024 * 1024);
    boost::system::error_code ec;
    http::read(conn->socket, buffer, parser, ec);
    // Any read error ends the loop, including EOF and the shutdown from Interrupt.
    if (ec) break;
    const auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    SplitTarget(req.target, req);
    for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.body = msg.body();
    bool keepAlive = msg.keep_alive();
    {
      std::lock_guard lock(mu_);
      // Recorded before dispatch, so a test sees the request even when the reply is delayed or
      // hangs up.
      received_.push_back(req);
    }
    Reply reply = Dispatch(req);
    if (req.method == "HEAD") {
      // HEAD declares the length a GET would get but sends no body. When that body was non-empty,
      // the declared length exceeds the zero bytes sent, so Send closes the connection after the
      // head.
      reply.declaredLength = reply.declaredLength.value_or(reply.body.size() * reply.repeat);
      reply.body.clear();
    }
    if (!Send(*conn, reply, keepAlive)) break;
  }
  // Closes under Conn::mu, after which Interrupt no longer touches the descriptor.
  conn->Close();
}

Reply FakeSite::Dispatch(const Request& req) {
  Handler handler;
  bool pathKnown = false;
  {
    std::lock_guard lock(mu_);
    auto key = std::make_pair(req.method, req.path);
    // A queued reply wins over the route. An emptied deque stays in the map and is skipped.
    if (auto q = queued_.find(key); q != queued_.end() && !q->second.empty()) {
      Reply r = std::move(q->second.front());
      q->second.pop_front();
      return r;
    }
    if (auto it = routes_.find(key); it != routes_.end()) {
      // Copied so that it runs after mu_ is released; handlers may take their own locks or be
      // slow.
      handler = it->second;
    } else {
      // Gives 405 rather than 404 when the path exists under another method, either as a route or
      // as a non-empty queue.
      for (const auto& [k, h] : routes_)
        if (k.second == req.path) pathKnown = true;
      for (const auto& [k, q] : queued_)
        if (k.second == req.path && !q.empty()) pathKnown = true;
    }
  }
  if (handler) return handler(req);
  if (pathKnown) return Reply::Status(405, "method not allowed\n");
  return Reply::Status(404, "not found\n");
}

bool FakeSite::Send(Conn& conn, const Reply& reply, bool keepAlive) {
  // If Stop comes during the delay, nothing is written.
  if (!Sleep(reply.delay)) return false;
  // Returning false makes Serve close the socket without sending a status line.
  if (reply.hangUp) return false;
  // Total body bytes: a 1 KiB body with repeat 1024 declares 1 MiB while holding only 1 KiB.
  const uint64_t length = reply.body.size() * reply.repeat;
  // Closes when the client asked to, when no length is declared (the close marks the body's end),
  // or when the declared length overstates the bytes sent. For example, declaring 10 with 6 real
  // bytes leaves the client waiting for 4 that never arrive.
  bool close = !keepAlive || reply.undeclaredLength ||
               (reply.declaredLength && *reply.declaredLength > length);
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status,
                                 std::string_view(http::obsolete_reason(
                                     static_cast<http::status>(reply.status))));
  for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
  // Declares declaredLength if set, otherwise the true length.
  if (!reply.undeclaredLength)
    head += fmt::format("Content-Length: {}\r\n", reply.declaredLength.value_or(length));
  if (close) head += "Connection: close\r\n";
  head += "\r\n";
  boost::system::error_code ec;
  asio::write(conn.socket, asio::buffer(head), ec);
  if (ec) return false;
  if (!Sleep(reply.bodyDelay)) return false;
  // A pieceSize of 0 is raised to 1, so the inner loop always advances.
  const size_t piece = std::max<size_t>(1, reply.pieceSize);
  for (uint64_t r = 0; r < reply.repeat; ++r) {
    for (size_t off = 0; off < reply.body.size(); off += piece) {
      // The last piece of each repeat may be shorter, and pieceDelay follows every piece, the last
      // included.
      std::string_view part = std::string_view(reply.body).substr(off, piece);
      asio::write(conn.socket, asio::buffer(part.data(), part.size()), ec);
      if (ec) return false;
      if (!Sleep(reply.pieceDelay)) return false;
    }
  }
  // false tells Serve to close the connection; true keeps it for the next request.
  return !close;
}

// ---- FakeAccountSite ------------------------------------------------------

namespace {

// Authorize and Token reject any client_id other than this one.
constexpr std::string_view kClientID = "gcj-xegnqo-thnhiscne";

// SHA-256 of the verifier, base64url-encoded, compared with the challenge stored when the code was
// issued.
std::string S256(std::string_view verifier) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), md);
  return core::Base64URL(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

// The random part of an issued code or token, as a real site's has, so that
// a test that looks for one (in a log, say) never finds it by chance.
std::string Unguessable() { return core::Hex(core::RandomBytes(8)); }

Reply SiteError(int status, std::string code, std::string message) {
  return Reply::Json({{"error", std::move(code)}, {"message", std::move(message)}}, status);
}

// Returns "" for a non-object document, a missing key or a non-string value, so a number where a
// string belongs fails the same checks as absence.
std::string Member(const nlohmann::json& doc, const char* key) {
  if (!doc.is_object()) return {};
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string WithQuery(const std::string& base, const std::string& query) {
  return base + (base.find('?') == std::string::npos ? "?" : "&") + query;
}

}  // namespace

FakeAccountSite::FakeAccountSite() {
  http_.Route("GET", std::string(kAuthorizePath), [this](const Request& r) { return Authorize(r); });
  http_.Route("POST", std::string(kTokenPath), [this](const Request& r) { return Token(r); });
  http_.Route("POST", std::string(kLaunchPath), [this](const Request& r) { return Launch(r); });
}

void FakeAccountSite::SetAccount(std::string id, std::string username) {
  std::lock_guard lock(mu_);
  accountId_ = std::move(id);
  username_ = std::move(username);
}

void FakeAccountSite::SetExpiresIn(int64_t seconds) {
  std::lock_guard lock(mu_);
  expiresIn_ = seconds;
}

void FakeAccountSite::SetAuthorizeError(std::string code) {
  std::lock_guard lock(mu_);
  authorizeError_ = std::move(code);
}

std::string FakeAccountSite::LastAccessToken() const {
  std::lock_guard lock(mu_);
  return lastAccess_;
}

std::string FakeAccountSite::LastRefreshToken() const {
  std::lock_guard lock(mu_);
  return lastRefresh_;
}

std::vector<std::string> FakeAccountSite::TicketsIssued() const {
  std::lock_guard lock(mu_);
  return tickets_;
}

void FakeAccountSite::RevokeRefreshTokens(std::string message) {
  std::lock_guard lock(mu_);
  refreshTokens_.clear();
  revokeMessage_ = std::move(message);
}

Reply FakeAccountSite::Authorize(const Request& req) {
  auto q = [&](const char* k) {
    auto it = req.query.find(k);
    return it == req.query.end() ? std::string() : it->second;
  };
  // Missing parameters read as "" and fail here. 43 is the length of a 32-byte SHA-256 digest in
  // base64url without padding.
  if (q("client_id") != kClientID || q("response_type") != "code" ||
      q("code_challenge_method") != "S256" || q("code_challenge").size() != 43 ||
      q("redirect_uri").empty() || q("state").empty())
    return SiteError(400, "invalid_request", "the sign-in request is incomplete");
  std::lock_guard lock(mu_);
  // The error redirect still carries state, so the client can match it to its request.
  if (!authorizeError_.empty())
    return Reply::Redirect(WithQuery(q("redirect_uri"), "error=" + QueryEscape(authorizeError_) +
                                                            "&state=" + QueryEscape(q("state"))));
  // serial_ keeps every issued value distinct; the third value issued, whatever its kind, has
  // "-3-" in it.
  std::string code = fmt::format("code-{}-{}", ++serial_, Unguessable());
  // Remembers the challenge and redirect URI, so Token can check both.
  codes_[code] = Grant{q("code_challenge"), q("redirect_uri")};
  return Reply::Redirect(
      WithQuery(q("redirect_uri"), "code=" + QueryEscape(code) + "&state=" + QueryEscape(q("state"))));
}

// Callers must hold mu_; this touches serial_ and the token sets without locking.
Reply FakeAccountSite::Issue() {
  std::string access = fmt::format("at-{}-{}", ++serial_, Unguessable());
  std::string refresh = fmt::format("rt-{}-{}", ++serial_, Unguessable());
  // Access tokens are never removed, so every one issued stays valid for Launch, even after a
  // refresh.
  accessTokens_.insert(access);
  refreshTokens_.insert(refresh);
  lastAccess_ = access;
  lastRefresh_ = refresh;
  return Reply::Json({{"access_token", access},
                      {"expires_in", expiresIn_},
                      {"refresh_token", refresh},
                      {"account", {{"id", accountId_}, {"username", username_}}}});
}

Reply FakeAccountSite::Token(const Request& req) {
  // The whole value is compared, ignoring only case, so a Content-Type with parameters such as ";
  // charset=utf-8" gets 415.
  if (!core::EqualFold(req.Header("Content-Type"), "application/json"))
    return SiteError(415, "unsupported_media_type", "send JSON");
  auto doc = req.Json();
  // A body that is not a JSON object yields "" here and fails as an unknown client.
  if (Member(doc, "client_id") != kClientID)
    return SiteError(400, "invalid_client", "unknown client");
  std::lock_guard lock(mu_);
  std::string grant = Member(doc, "grant_type");
  if (grant == "authorization_code") {
    auto it = codes_.find(Member(doc, "code"));
    if (it == codes_.end()) return SiteError(400, "invalid_grant", "the sign-in code is not valid");
    Grant g = it->second;
    codes_.erase(it);  // a code is good once
    // The code was erased above, so a wrong verifier or redirect still uses it up.
    if (S256(Member(doc, "code_verifier")) != g.challenge)
      return SiteError(400, "invalid_grant", "the proof key does not match");
    if (Member(doc, "redirect_uri") != g.redirect)
      return SiteError(400, "invalid_grant", "the redirect address does not match");
    return Issue();
  }
  if (grant == "refresh_token") {
    auto it = refreshTokens_.find(Member(doc, "refresh_token"));
    // Unknown, reused and revoked tokens fail alike. Once RevokeRefreshTokens has set a message,
    // every later failure returns it, since nothing clears revokeMessage_.
    if (it == refreshTokens_.end())
      return SiteError(401, "invalid_grant",
                       revokeMessage_.empty() ? "the refresh token is not valid" : revokeMessage_);
    refreshTokens_.erase(it);  // rotated: each refresh token is good once
    return Issue();
  }
  return SiteError(400, "unsupported_grant_type", "unknown grant type");
}

Reply FakeAccountSite::Launch(const Request& req) {
  // Read before taking mu_. Only the exact, case-sensitive prefix "Bearer " is accepted.
  std::string auth = req.Header("Authorization");
  std::lock_guard lock(mu_);
  if (!auth.starts_with("Bearer ") || !accessTokens_.contains(auth.substr(7)))
    return SiteError(401, "unauthorized", "the access token is not valid");
  std::string realm = Member(req.Json(), "realm");
  if (realm.empty()) return SiteError(400, "invalid_request", "no realm");
  // The realm goes into the ticket unescaped, between the serial and the random part.
  std::string ticket = fmt::format("ticket-{}-{}-{}", ++serial_, realm, Unguessable());
  tickets_.push_back(ticket);
  return Reply::Json({{"ticket", ticket}});
}

}  // namespace morrow::testsupport
