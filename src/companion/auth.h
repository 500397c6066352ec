// The player's sign-in to their realm account.
//
// Auth signs in through the system browser with the authorization-code flow
// and a proof key (PKCE, S256), redirecting back to the companion's own page
// server. It keeps the short-lived access token in memory only, renews it
// with the refresh token that Config stores sealed, and fetches launch
// tickets for the game client. One Auth is made at start and shared by the
// page server and the game session; every call is safe from any thread.
//
//   std::string link = auth->BeginSignIn("http://127.0.0.1:8080/callback");
//   openBrowser(link);
//   ... the browser comes back to /callback with code and state ...
//   if (auto err = auth->FinishSignIn(ctx, code, state)) show(err);
//   auto ticket = auth->LaunchTicket(ctx);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "companion/config.h"
#include "companion/http.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json_record.h"

namespace morrow::companion {

// A token is needed and none is stored (or a refresh was refused, then
// wrapped as "sign in to Morrow first (<site's message>)").
inline const Error errSignedOut = Error::Sentinel("sign in to Morrow first");

// The text of a callback whose state this companion did not hand out (or
// has already used).
inline constexpr std::string_view kUnknownSignIn =
    "this sign-in was not started by this companion; start it again";

// An error reply of the account site. Its text is Message when the site
// gave one, else "<default site host> answered HTTP <Status>".
struct siteError {
  int Status = 0;
  std::string Code;     // "error"
  std::string Message;  // "message"

  std::string Text() const;
};

// The token endpoint's reply. Unknown members are ignored; missing ones stay
// empty or zero.
struct tokenReply {
  std::string AccessToken;   // "access_token"
  int64_t ExpiresIn = 0;     // "expires_in", whole seconds
  std::string RefreshToken;  // "refresh_token"
  struct {
    std::string ID;          // "id"
    std::string Username;    // "username"
  } Account;                 // "account"

  Error decode(const core::Json& doc);
};

class Auth {
 public:
  using Clock = std::chrono::steady_clock;

  // Settings a test may change; the program uses the defaults.
  struct Options {
    // Every site request, from connecting to the end of the reply body.
    std::chrono::milliseconds requestLimit = std::chrono::seconds(20);
    // The instant "now" (pending sign-ins' age, the token cache).
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
  };

  Auth(std::shared_ptr<Config> cfg, Options options);

  // The address of the site's sign-in page for a new sign-in that returns
  // to `redirect`; forgets pending sign-ins older than 15 minutes. Cannot
  // fail.
  std::string BeginSignIn(std::string_view redirect);

  // Finishes the sign-in named by `state` (whatever the outcome, it is no
  // longer pending): exchanges `code` for tokens, caches the access token
  // and stores the account and the sealed refresh token. Fails with
  // kUnknownSignIn without asking the site when the state is not pending;
  // with the site's error texts (see post) otherwise.
  Error FinishSignIn(const core::Context& ctx, std::string_view code, std::string_view state);

  // A launch ticket for the configured realm, asked with a fresh access
  // token (refreshed first when the cached one is stale). errSignedOut when
  // no sign-in is stored.
  Result<std::string> LaunchTicket(const core::Context& ctx);

  // Forgets the cached access token and the stored sign-in (a failure to
  // save is ignored). Pending sign-ins stay.
  void SignOut();

  // ---- Inner steps, public for tests. ----

  // The cached access token while it is fresh; otherwise a refresh grant.
  // A refresh answered 401 signs out and fails with
  // "sign in to Morrow first (<message>)", still errSignedOut. Other
  // failures leave the stored sign-in alone.
  Result<std::string> accessToken(const core::Context& ctx);

  // Caches the reply's access token until expires_in − 30 seconds from now,
  // then stores the account and refresh token (Config::setSignIn, whose
  // error is the result).
  Error keep(const tokenReply& reply);

  // POSTs `body` as JSON (members in ascending key order) to the site's
  // origin + path, with Authorization "Bearer <bearer>" when bearer is not
  // empty, and hands a 200 reply's decoded JSON to `out`. No reply:
  // "<host> could not be reached: <transport error>". Another status: a
  // siteError (also copied to *failure when given). A 200 reply that is
  // not JSON: the decoding error.
  Error post(const core::Context& ctx, std::string_view path, std::string_view bearer,
             const core::Json& body, const std::function<Error(const core::Json&)>& out,
             siteError* failure = nullptr);

 private:
  struct pendingSignIn {
    std::string verifier;
    std::string redirect;
    Clock::time_point at;
  };

  // Site with every trailing "/" removed.
  std::string origin() const;

  std::shared_ptr<Config> cfg;
  Options options;
  HttpClient http;

  std::mutex mu;  // guards access, accessUntil and pending; never held across a request
  std::string access;
  Clock::time_point accessUntil{};
  std::map<std::string, pendingSignIn> pending;
};

// The Auth made at start: the shared configuration, an HTTP client with the
// 20-second limit, an empty token cache and no pending sign-ins.
std::unique_ptr<Auth> newAuth(std::shared_ptr<Config> cfg);

// n random bytes as unpadded base64url (48 bytes give 64 characters).
std::string randomToken(size_t n);

// "Morrow Companion on " and the computer's host name ("PC" when it has
// none).
std::string deviceName();

}  // namespace morrow::companion
