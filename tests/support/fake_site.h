// Fake web servers for tests: a real HTTP/1.1 server on 127.0.0.1 that the
// program under test reaches over TCP, with replies scripted per route and a
// record of every request it received.
//
// FakeSite is the generic server: a route table from method and path to a
// handler, one-shot replies queued in front of a route, and replies that can
// be slow, huge, lie about their length or redirect. FakeAccountSite builds
// the account site's sign-in endpoints on top of it; tests for other
// endpoints (downloads, manifests) add their routes to the same FakeSite.
//
//   FakeAccountSite site;
//   site.http().Queue("POST", FakeAccountSite::kTokenPath, Reply::Status(500));
//   auto cfg = ...; cfg.Site = site.origin();
//
// Each connection is served on its own thread, so a delayed reply holds up
// only its own request.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace morrow::testsupport {

using Millis = std::chrono::milliseconds;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request as the server received it.
struct Request {
  std::string method;
  std::string target;  // as sent: "/path?query", or absolute ("http://h/p") through a proxy
  std::string path;    // the target's path, without scheme, host or query
  std::map<std::string, std::string> query;  // decoded; the first value of each key
  std::string rawQuery;                      // as sent, without "?"
  HeaderList headers;
  std::string body;

  // The first value of a header (name compared without regard to case), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The body parsed as JSON (null when it is not JSON).
  nlohmann::json Json() const;
};

// A scripted reply.
struct Reply {
  int status = 200;
  HeaderList headers;  // sent as given, after the status line
  std::string body;
  // The body is sent this many times over (a large body without holding it).
  uint64_t repeat = 1;
  // Content-Length to declare instead of the true length; when it is larger,
  // the connection closes after the real bytes (a cut-off body).
  std::optional<uint64_t> declaredLength;
  // Send no Content-Length: the body ends when the connection closes.
  bool undeclaredLength = false;
  // Waits before the status line is sent.
  Millis delay{0};
  // Waits after the head, before the first byte of the body.
  Millis bodyDelay{0};
  // Pacing of the body: pieces of pieceSize bytes with pieceDelay between.
  size_t pieceSize = 64 * 1024;
  Millis pieceDelay{0};
  // Close the connection without answering at all.
  bool hangUp = false;

  static Reply Status(int status, std::string body = {});
  static Reply Json(const nlohmann::json& doc, int status = 200);
  static Reply Text(std::string body, std::string contentType = "text/plain");
  static Reply Redirect(std::string location, int status = 302);
};

class FakeSite {
 public:
  using Handler = std::function<Reply(const Request&)>;

  // Starts listening on 127.0.0.1 with a port of the system's choice.
  FakeSite();
  // Stops: closes the listener and every connection, and joins their threads.
  ~FakeSite();
  FakeSite(const FakeSite&) = delete;
  FakeSite& operator=(const FakeSite&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string origin() const;
  // origin() + path.
  std::string url(std::string_view path) const;

  // Routes by exact method and path (the query is not part of the match).
  // A later Route for the same pair replaces the earlier one. Requests that
  // match no route get 404 (405 when only the method differs).
  void Route(std::string method, std::string path, Handler handler);
  // Always answers `reply`.
  void Serve(std::string method, std::string path, Reply reply);
  // The next matching request gets `reply` instead of the route's handler;
  // queued replies are used in order, once each.
  void Queue(std::string method, std::string path, Reply reply);

  // Every request received so far, in order of arrival.
  std::vector<Request> Received() const;
  // Those for one path.
  std::vector<Request> Received(std::string_view path) const;
  size_t Count(std::string_view path) const;
  void ClearReceived();

  // Closes the listener and ends every connection (the destructor calls it).
  void Stop();

 private:
  struct Conn;
  void AcceptLoop();
  void Serve(std::shared_ptr<Conn> conn);
  Reply Dispatch(const Request& req);
  bool Send(Conn& conn, const Reply& reply, bool keepAlive);
  // Sleeps for d unless the server stops first; false when it stopped.
  bool Sleep(Millis d);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::map<std::pair<std::string, std::string>, std::deque<Reply>> queued_;
  std::vector<Request> received_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
};

// The account site's sign-in endpoints over a FakeSite, acting as a small
// but honest authorization server: the authorize page redirects back with a
// code tied to the proof-key challenge, the token endpoint checks the
// verifier and refresh tokens it issued, and the launch endpoint checks the
// bearer token. Scripted replies queued on http() take precedence.
class FakeAccountSite {
 public:
  static constexpr std::string_view kAuthorizePath = "/api/identity/companion/authorize";
  static constexpr std::string_view kTokenPath = "/api/identity/companion/token";
  static constexpr std::string_view kLaunchPath = "/api/identity/companion/launch";

  FakeAccountSite();

  FakeSite& http() { return http_; }
  std::string origin() const { return http_.origin(); }

  // The account the site signs in.
  void SetAccount(std::string id, std::string username);
  // The expires_in of issued access tokens (default 3600).
  void SetExpiresIn(int64_t seconds);
  // Makes the authorize page redirect back with error=<code> instead of a
  // code (empty: normal behaviour).
  void SetAuthorizeError(std::string code);

  // Tokens the site has issued and still accepts.
  std::string LastAccessToken() const;
  std::string LastRefreshToken() const;
  std::vector<std::string> TicketsIssued() const;
  // Makes every refresh token issued so far unusable (the next refresh
  // answers 401 with `message`).
  void RevokeRefreshTokens(std::string message = "the sign-in has expired");

 private:
  Reply Authorize(const Request& req);
  Reply Token(const Request& req);
  Reply Launch(const Request& req);
  Reply Issue();

  FakeSite http_;
  mutable std::mutex mu_;
  std::string accountId_ = "acc-1";
  std::string username_ = "Tester";
  int64_t expiresIn_ = 3600;
  std::string authorizeError_;
  std::string revokeMessage_;
  uint64_t serial_ = 0;
  struct Grant {
    std::string challenge;
    std::string redirect;
  };
  std::map<std::string, Grant> codes_;
  std::set<std::string> refreshTokens_;
  std::set<std::string> accessTokens_;
  std::string lastAccess_, lastRefresh_;
  std::vector<std::string> tickets_;
};

// Query-escapes a value the way a form encoder does.
std::string QueryEscape(std::string_view s);
// Decodes "%XX" and "+".
std::string QueryUnescape(std::string_view s);
// Splits "a=1&b=2" into decoded pairs, in order.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);

}  // namespace morrow::testsupport
