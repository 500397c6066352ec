#include "companion/auth.h"

#include <openssl/sha.h>

#include <cstdint>
#include <optional>

#include "build_config.h"
#include "companion/site.h"
#include "core/text.h"
#include "platform/platform.h"

namespace morrow::companion {

namespace {

constexpr std::string_view kClientID = "gcj-xegnqo-thnhiscne";
constexpr std::string_view kAuthorizePath = "/api/identity/companion/authorize";
constexpr std::string_view kTokenPath = "/api/identity/companion/token";
constexpr std::string_view kLaunchPath = "/api/identity/companion/launch";

// A pending sign-in is forgotten this long after it began.
constexpr auto kPendingLife = std::chrono::minutes(15);
// The access token is used until this long before the site says it expires,
// so a request never carries one that dies on the way.
constexpr int64_t kExpirySlack = 30;
// Token and launch replies are a few hundred bytes; a site that sends more
// than this is not answering the protocol, and the cap keeps a broken or
// hostile reply from filling memory.
constexpr int64_t kReplyLimit = 1 << 20;

// Form encoding of a query value: unreserved bytes as they are, a space as
// "+", everything else as %XX.
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string s256(std::string_view verifier) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), md);
  return core::Base64URL(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

}  // namespace

// ---- Records ----------------------------------------------------------------

std::string siteError::Text() const {
  if (!Message.empty()) return Message;
  return fmt::format("{} answered HTTP {}", build::siteHost, Status);
}

Error tokenReply::decode(const core::Json& doc) {
  core::JsonReader r(doc);
  if (auto err = r.Read("access_token", AccessToken)) return err;
  if (auto err = r.Read("expires_in", ExpiresIn)) return err;
  if (auto err = r.Read("refresh_token", RefreshToken)) return err;
  const core::Json* account = r.Find("account");
  if (!account || account->is_null()) return {};
  if (!account->is_object()) return core::JsonTypeError(*account, "account", "object");
  core::JsonReader a(*account);
  if (auto err = a.Read("id", Account.ID)) return err;
  return a.Read("username", Account.Username);
}

// ---- Auth -----------------------------------------------------------------

Auth::Auth(std::shared_ptr<Config> cfg, Options options)
    : cfg(std::move(cfg)),
      options(std::move(options)),
      http(HttpClient::Options{.timeout = this->options.requestLimit}) {}

std::unique_ptr<Auth> newAuth(std::shared_ptr<Config> cfg) {
  return std::make_unique<Auth>(std::move(cfg), Auth::Options{});
}

std::string Auth::origin() const {
  return std::string(siteOrigin(cfg->snapshot().Site));
}

std::string Auth::BeginSignIn(std::string_view redirect) {
  std::string verifier = randomToken(48);
  std::string state = randomToken(24);
  std::string challenge = s256(verifier);
  {
    std::lock_guard lock(mu);
    auto now = options.now();
    std::erase_if(pending, [&](const auto& entry) { return now - entry.second.at > kPendingLife; });
    pending[state] = pendingSignIn{verifier, std::string(redirect), now};
  }
  // Keys in ascending order, as a form encoder writes them.
  return origin() + std::string(kAuthorizePath) + "?client_id=" + queryEscape(kClientID) +
         "&code_challenge=" + queryEscape(challenge) + "&code_challenge_method=S256" +
         "&redirect_uri=" + queryEscape(redirect) + "&response_type=code" +
         "&state=" + queryEscape(state);
}

Error Auth::FinishSignIn(const core::Context& ctx, std::string_view code, std::string_view state) {
  pendingSignIn entry;
  {
    std::lock_guard lock(mu);
    auto it = pending.find(std::string(state));
    if (it == pending.end()) return Error::New(std::string(kUnknownSignIn));
    entry = std::move(it->second);
    pending.erase(it);
  }
  ConfigRecord rec = cfg->snapshot();
  core::Json body = {
      {"client_id", kClientID},
      {"client_version", build::version},
      {"code", code},
      {"code_verifier", entry.verifier},
      {"device_name", deviceName()},
      {"grant_type", "authorization_code"},
      {"installation_id", rec.InstallationID},
      {"platform", platform::platformName()},
      {"redirect_uri", entry.redirect},
  };
  tokenReply reply;
  if (auto err = post(ctx, kTokenPath, "", body, [&](const core::Json& doc) { return reply.decode(doc); }))
    return err;
  // A grant without a refresh token would be stored as an empty one: the
  // player would be told they are signed in and find themselves signed out.
  if (reply.RefreshToken.empty())
    return core::Errorf("{} answered without a refresh token", build::siteHost);
  return keep(reply);
}

Result<std::string> Auth::accessToken(const core::Context& ctx) {
  {
    std::lock_guard lock(mu);
    if (!access.empty() && options.now() < accessUntil) return access;
  }
  std::string refresh = cfg->refreshToken();
  if (refresh.empty()) return core::Fail(errSignedOut);
  ConfigRecord rec = cfg->snapshot();
  core::Json body = {
      {"client_id", kClientID},
      {"client_version", build::version},
      {"grant_type", "refresh_token"},
      {"installation_id", rec.InstallationID},
      {"platform", platform::platformName()},
      {"refresh_token", refresh},
  };
  tokenReply reply;
  siteError failure;
  if (auto err = post(ctx, kTokenPath, "", body,
                      [&](const core::Json& doc) { return reply.decode(doc); }, &failure)) {
    if (failure.Status == 401) {
      // The site says the refresh token is dead: the player must sign in again.
      SignOut();
      return core::Fail(core::Errorf("{} ({})", errSignedOut, failure.Message));
    }
    return core::Fail(err);
  }
  // Keeping an empty refresh token would sign the player out; keep the one
  // stored, which the site has not refused.
  if (reply.RefreshToken.empty())
    return core::Fail(core::Errorf("{} answered without a refresh token", build::siteHost));
  if (auto err = keep(reply)) return core::Fail(err);
  return reply.AccessToken;
}

Error Auth::keep(const tokenReply& reply) {
  {
    std::lock_guard lock(mu);
    access = reply.AccessToken;
    // Clamped so a nonsensical lifetime cannot overflow the clock.
    int64_t life = std::clamp<int64_t>(reply.ExpiresIn, INT32_MIN, INT32_MAX) - kExpirySlack;
    accessUntil = options.now() + std::chrono::seconds(life);
  }
  return cfg->setSignIn(reply.Account.ID, reply.Account.Username, reply.RefreshToken);
}

Result<std::string> Auth::LaunchTicket(const core::Context& ctx) {
  auto token = accessToken(ctx);
  if (!token) return core::Fail(token.error());
  core::Json body = {{"realm", cfg->snapshot().Realm}};
  std::string ticket;
  if (auto err = post(ctx, kLaunchPath, *token, body, [&](const core::Json& doc) {
        return core::JsonReader(doc).Read("ticket", ticket);
      }))
    return core::Fail(err);
  return ticket;
}

void Auth::SignOut() {
  {
    std::lock_guard lock(mu);
    access.clear();
    accessUntil = {};
  }
  (void)cfg->signOut();
}

Error Auth::post(const core::Context& ctx, std::string_view path, std::string_view bearer,
                 const core::Json& body, const std::function<Error(const core::Json&)>& out,
                 siteError* failure) {
  if (auto err = checkSite(cfg->snapshot().Site)) return err;
  HttpRequest req;
  req.method = "POST";
  req.url = origin() + std::string(path);
  req.body = core::DumpJson(body);  // objects keep their keys in ascending order
  // One byte past the limit tells a reply that is too long.
  req.bodyLimit = kReplyLimit + 1;
  // The body holds a code and its verifier, a refresh token or (with the
  // bearer) the access token: a redirect would carry them on to wherever
  // the reply points, so a 3xx is an answer like any other status.
  req.followRedirects = false;
  req.headers.Add("Content-Type", "application/json");
  if (!bearer.empty()) req.headers.Add("Authorization", "Bearer " + std::string(bearer));

  std::optional<HttpResponseHead> head;
  std::string reply;
  Error err = http.Stream(
      ctx, req,
      [&](const HttpResponseHead& h) {
        head = h;
        return Error();
      },
      [&](std::string_view piece) {
        reply.append(piece);
        return Error();
      });
  if (!head || (err && head->status == 200))
    return core::Errorf("{} could not be reached: {}", build::siteHost, err);

  if (head->status == 200) {
    if (static_cast<int64_t>(reply.size()) > kReplyLimit)
      return core::Errorf("{} sent a reply larger than {} bytes", build::siteHost, kReplyLimit);
    auto doc = core::ParseJson(reply);
    if (!doc) return doc.error();
    return out(*doc);
  }

  siteError site;
  site.Status = head->status;
  // The body explains the failure when it can; a body that does not decode
  // (or only partly, or broke off) still leaves the status to speak.
  if (auto doc = core::ParseJson(reply); doc && doc->is_object()) {
    core::JsonReader r(*doc);
    (void)r.Read("error", site.Code);
    (void)r.Read("message", site.Message);
  }
  if (failure) *failure = site;
  return Error::New(site.Text());
}

// ---- Helpers ------------------------------------------------------------------

std::string randomToken(size_t n) { return core::Base64URL(core::RandomBytes(n)); }

std::string deviceName() {
  std::string name = platform::hostName();
  if (name.empty()) name = "PC";
  return "Morrow Companion on " + name;
}

}  // namespace morrow::companion
