/*
 * Tests Auth against a fake account site. BeginSignIn builds the authorize link, Browse follows it
 * as a browser would to get a code and state, and FinishSignIn exchanges them for tokens that
 * accessToken and LaunchTicket then refresh and use. Each test gets a fresh temp folder, cleared
 * proxy variables, a saved Config and an Auth whose clock moves only on Advance. Checks read the
 * requests the site received and what the config holds afterwards.
 */
#include "companion/auth.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "build_config.h"
#include "companion/config.h"
#include "core/text.h"
#include "platform/platform.h"
#include "support/fake_site.h"
#include "support/temp_dir.h"

namespace morrow::companion {
namespace {

using namespace std::chrono_literals;
using core::Context;
using testsupport::FakeAccountSite;
using testsupport::ParseQuery;
using testsupport::Reply;
using testsupport::TempDir;

// Error texts are expected to name this build host even though the site setting points at the fake
// site's origin.
const std::string kHost(build::siteHost);
// The loopback address the fake site redirects back to. Browse requires the redirect's Location to
// begin with it followed by "?".
const std::string kCallback = "http://127.0.0.1:5000/callback";

// Sets an environment variable for the object's lifetime, then restores the earlier value, or
// unsets it if there was none. It keeps only the name pointer, so the name must outlive it; the
// string literals used here do.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { old_ ? (void)setenv(name_, old_->c_str(), 1) : (void)unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Base64url of the SHA-256 of the text. The 32 digest bytes give the 43 characters that
// AuthorizeAddress expects of code_challenge, so a verifier matches the challenge it was made for.
std::string S256(std::string_view s) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  return core::Base64URL(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

// Collects the query after the first "?". With no "?" the map is empty, so a lookup such as
// back["code"] reads "". Because emplace keeps the first value, the first of any repeated keys
// wins.
std::map<std::string, std::string> QueryOf(std::string_view url) {
  std::map<std::string, std::string> out;
  auto q = url.find('?');
  if (q == std::string_view::npos) return out;
  for (auto& [k, v] : ParseQuery(url.substr(q + 1))) out.emplace(k, v);
  return out;
}

::testing::AssertionResult Ok(const Error& err) {
  // Turns an Error into a gtest result that carries the error's text, so a failed ASSERT shows
  // why.
  if (!err) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << err.Text();
}

// A clock for the token cache and the pending sign-ins that moves only when
// the test moves it.
struct FakeClock {
  // base is taken from the real clock once. offset counts clock ticks and is atomic because Auth
  // reads it from whichever thread calls it, including the async LaunchTicket in
  // TheLockIsNotHeldWhileTheSiteIsAsked.
  const Auth::Clock::time_point base = Auth::Clock::now();
  std::atomic<Auth::Clock::rep> offset{0};
  Auth::Clock::time_point now() const { return base + Auth::Clock::duration(offset.load()); }
  void Advance(Auth::Clock::duration d) { offset += d.count(); }
};

class AuthTest : public ::testing::Test {
 protected:
  // Saves the settings to dir/cfg/config.json before any test runs.
  // ASignInSurvivesARestartAndRefreshes reloads them from there, and the save is expected to
  // succeed.
  AuthTest() {
    ConfigRecord rec;
    rec.Site = site.origin();
    rec.Login = "login.morrow.example:443";
    rec.Realm = "morrow";
    rec.InstallationID = "0123456789abcdef0123456789abcdef";
    cfg = std::make_shared<Config>(dir / "cfg/config.json", rec);
    EXPECT_FALSE(cfg->save());
    auth = MakeAuth();
  }

  // Each new Auth starts with no cached access token and no pending sign-ins, which tests use to
  // force a refresh or to forget a state. Every Auth shares the fixture's clock through the
  // captured this. A short limit provokes timeouts.
  std::unique_ptr<Auth> MakeAuth(std::chrono::milliseconds limit = 20s) {
    Auth::Options o;
    o.requestLimit = limit;
    o.now = [this] { return clock.now(); };
    return std::make_unique<Auth>(cfg, o);
  }

  // What the browser does with the sign-in address: the site's redirect
  // back to the companion, as its query.
  std::map<std::string, std::string> Browse(const std::string& link) {
    // With maxRedirects at 0 the site's 302 comes back as the answer itself, so its Location can
    // be read without contacting the callback address.
    auto resp = HttpClient({.maxRedirects = 0}).Do(Context::Background(), {.url = link});
    EXPECT_TRUE(resp) << resp.error().Text();
    if (!resp) return {};
    EXPECT_EQ(resp->status, 302) << resp->body;
    std::string location(resp->headers.Get("Location"));
    EXPECT_TRUE(location.starts_with(kCallback + "?")) << location;
    return QueryOf(location);
  }

  // A whole sign-in through the site.
  void SignIn() {
    auto back = Browse(auth->BeginSignIn(kCallback));
    ASSERT_TRUE(Ok(auth->FinishSignIn(Context::Background(), back["code"], back["state"])));
  }

  // Being signed in is judged only by whether a refresh token is stored.
  bool SignedIn() const { return !cfg->refreshToken().empty(); }

  // Everything under the test's folder, concatenated.
  std::string AllFiles() const {
    // Concatenates the contents of every regular file, so a test can search the bytes on disk for
    // a token in plain text.
    std::string all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
      if (e.is_regular_file()) all += dir.Read(std::filesystem::relative(e.path(), dir.path()).string());
    return all;
  }

  // dir is declared first, so it exists before the ScopedEnv members use its paths and is
  // destroyed after they restore the environment. Proxy variables are emptied so that requests to
  // the loopback fake site are not sent through a proxy set in the environment.
  TempDir dir;
  ScopedEnv data_{"XDG_DATA_HOME", dir / "data"};
  ScopedEnv noHttp_{"http_proxy", ""};
  ScopedEnv noAll_{"all_proxy", ""};
  ScopedEnv noAllUpper_{"ALL_PROXY", ""};
  FakeAccountSite site;
  FakeClock clock;
  std::shared_ptr<Config> cfg;
  std::unique_ptr<Auth> auth;
};

TEST_F(AuthTest, RandomTokensAreBase64URLOfTheirLength) {
  // 48 random bytes give 64 base64url characters (48 × 4 / 3), and 24 give 32. No padding or "+"
  // or "/" may appear.
  EXPECT_EQ(randomToken(48).size(), 64u);
  EXPECT_EQ(randomToken(24).size(), 32u);
  EXPECT_NE(randomToken(24), randomToken(24));
  EXPECT_EQ(randomToken(48).find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
}

TEST_F(AuthTest, DeviceNameIsTheHostName) {
  // The buffer leaves room for the terminating zero. An empty host name is expected to read as
  // "PC".
  char host[256] = {0};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(deviceName(), "Morrow Companion on " + std::string(host[0] ? host : "PC"));
}

TEST_F(AuthTest, AuthorizeAddress) {
  // Trailing slashes on the site setting must not double the "/" before the authorize path, since
  // the prefix below joins the origin and "/api" with exactly one slash.
  for (std::string suffix : {"", "/", "///"}) {
    ASSERT_FALSE(cfg->change([&](ConfigRecord& r) { r.Site = site.origin() + suffix; }));
    // The redirect holds a space, an "&" and a non-ASCII UTF-8 character, so the expected query
    // shows how each is escaped.
    std::string link = auth->BeginSignIn("http://127.0.0.1:5000/callback?x=a b&y=\xc3\xbc");
    const std::string prefix = site.origin() + "/api/identity/companion/authorize?";
    ASSERT_TRUE(link.starts_with(prefix)) << link;
    std::string query = link.substr(prefix.size());

    // Keys in ascending order, each value query-escaped.
    std::vector<std::string> keys;
    for (auto& [k, v] : ParseQuery(query)) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"client_id", "code_challenge", "code_challenge_method",
                                              "redirect_uri", "response_type", "state"}));
    auto q = QueryOf(link);
    EXPECT_EQ(q["client_id"], "gcj-xegnqo-thnhiscne");
    // 43 characters is an unpadded SHA-256 digest in base64url. The state has the length of
    // randomToken(24).
    EXPECT_EQ(q["code_challenge"].size(), 43u);
    EXPECT_EQ(q["state"].size(), 32u);
    // A space becomes "+", "&" becomes "%26", and each UTF-8 byte is percent-escaped on its own.
    EXPECT_EQ(query, "client_id=gcj-xegnqo-thnhiscne&code_challenge=" + q["code_challenge"] +
                         "&code_challenge_method=S256"
                         "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Fcallback%3Fx%3Da+b%26y%3D%C3%BC"
                         "&response_type=code&state=" +
                         q["state"]);
  }
}

TEST_F(AuthTest, SignInSendsTheCodeGrantAndStoresTheSignIn) {
  std::string link = auth->BeginSignIn(kCallback);
  std::string challenge = QueryOf(link)["code_challenge"];
  auto back = Browse(link);
  ASSERT_FALSE(back["code"].empty());
  ASSERT_TRUE(Ok(auth->FinishSignIn(Context::Background(), back["code"], back["state"])));

  auto got = site.http().Received(FakeAccountSite::kTokenPath);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].Header("User-Agent"), "MorrowCompanion/" + std::string(build::version));
  EXPECT_FALSE(got[0].HasHeader("Authorization"));
  std::string verifier = got[0].Json().value("code_verifier", "");
  // 64 characters matches randomToken(48); S256 of the verifier must equal the challenge sent in
  // the link.
  EXPECT_EQ(verifier.size(), 64u);
  EXPECT_EQ(S256(verifier), challenge);
  // The JSON members are expected in ascending key order with no white space, so the body is
  // compared as one exact string.
  EXPECT_EQ(got[0].body,
            R"({"client_id":"gcj-xegnqo-thnhiscne","client_version":")" + std::string(build::version) +
                R"(","code":")" + back["code"] + R"(","code_verifier":")" + verifier +
                R"(","device_name":")" + deviceName() +
                R"(","grant_type":"authorization_code","installation_id":"0123456789abcdef0123456789abcdef","platform":")" +
                std::string(platform::platformName()) + R"(","redirect_uri":")" + kCallback + R"("})");

  ConfigRecord rec = cfg->snapshot();
  EXPECT_EQ(rec.AccountID, "acc-1");
  EXPECT_EQ(rec.AccountName, "Tester");
  // The config hands back the token the site issued, while the stored record field differs from it
  // and reads as base64, so the record never holds the token as issued.
  EXPECT_EQ(cfg->refreshToken(), site.LastRefreshToken());
  EXPECT_NE(rec.RefreshToken, site.LastRefreshToken());
  EXPECT_TRUE(core::Unbase64(rec.RefreshToken));
}

TEST_F(AuthTest, LaunchTicketCarriesTheBearerAndTheRealm) {
  SignIn();
  // The realm is changed after sign-in, so the launch body must carry the setting's current value.
  ASSERT_FALSE(cfg->change([](ConfigRecord& r) { r.Realm = "morrow-ptr"; }));
  auto ticket = auth->LaunchTicket(Context::Background());
  ASSERT_TRUE(ticket) << ticket.error().Text();
  EXPECT_EQ(site.TicketsIssued(), std::vector<std::string>{*ticket});
  auto got = site.http().Received(FakeAccountSite::kLaunchPath);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer " + site.LastAccessToken());
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].body, R"({"realm":"morrow-ptr"})");
  // The cached access token served: one token request, the sign-in's.
  EXPECT_EQ(site.http().Count(FakeAccountSite::kTokenPath), 1u);
}

TEST_F(AuthTest, ASignInSurvivesARestartAndRefreshes) {
  SignIn();
  std::string oldRefresh = site.LastRefreshToken();
  std::string oldAccess = site.LastAccessToken();

  // A new process: the settings read back from disk, an empty cache.
  auth.reset();
  auto loaded = loadConfig(dir / "cfg");
  ASSERT_TRUE(loaded) << loaded.error().Text();
  cfg = *loaded;
  auth = MakeAuth();
  site.http().ClearReceived();

  auto ticket = auth->LaunchTicket(Context::Background());
  ASSERT_TRUE(ticket) << ticket.error().Text();
  auto got = site.http().Received(FakeAccountSite::kTokenPath);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, R"({"client_id":"gcj-xegnqo-thnhiscne","client_version":")" +
                             std::string(build::version) +
                             R"(","grant_type":"refresh_token","installation_id":"0123456789abcdef0123456789abcdef","platform":")" +
                             std::string(platform::platformName()) + R"(","refresh_token":")" + oldRefresh +
                             R"("})");
  EXPECT_FALSE(got[0].HasHeader("Authorization"));
  // The refresh reply's token replaced the stored one.
  EXPECT_NE(site.LastRefreshToken(), oldRefresh);
  EXPECT_EQ(cfg->refreshToken(), site.LastRefreshToken());

  // Neither token is on disk in the clear, and access tokens never are.
  std::string disk = AllFiles();
  // The plain text of all four tokens, old and new, access and refresh, must be absent from every
  // file under the test folder.
  for (const std::string& secret : {oldAccess, site.LastAccessToken(), oldRefresh, site.LastRefreshToken()})
    EXPECT_EQ(disk.find(secret), std::string::npos) << secret;
}

TEST_F(AuthTest, ShortLivedTokensAreCachedStale) {
  struct Case {
    int64_t expiresIn;
    bool freshAtOnce;
  };
  // An expires_in of 30 or less gives a token that is stale on arrival, so the first accessToken
  // refreshes. At 31 the token is fresh for one second: after 999 ms the cache still serves it,
  // and 1 ms later it refreshes.
  for (const Case& c : {Case{-5, false}, Case{0, false}, Case{30, false}, Case{31, true}, Case{3600, true}}) {
    site.SetExpiresIn(c.expiresIn);
    SignIn();
    size_t before = site.http().Count(FakeAccountSite::kTokenPath);
    auto first = auth->accessToken(Context::Background());
    ASSERT_TRUE(first) << first.error().Text();
    size_t after = site.http().Count(FakeAccountSite::kTokenPath);
    EXPECT_EQ(after - before, c.freshAtOnce ? 0u : 1u) << c.expiresIn;
    if (c.expiresIn == 31) {
      // Fresh for exactly one more second.
      clock.Advance(999ms);
      ASSERT_TRUE(auth->accessToken(Context::Background()));
      EXPECT_EQ(site.http().Count(FakeAccountSite::kTokenPath), after);
      clock.Advance(1ms);
      ASSERT_TRUE(auth->accessToken(Context::Background()));
      EXPECT_EQ(site.http().Count(FakeAccountSite::kTokenPath), after + 1);
    }
  }
}

TEST_F(AuthTest, NoStoredSignInAsksNothing) {
  auto ticket = auth->LaunchTicket(Context::Background());
  ASSERT_FALSE(ticket);
  EXPECT_EQ(ticket.error().Text(), "sign in to Morrow first");
  EXPECT_TRUE(ticket.error().Is(errSignedOut));
  // Nothing at all reaches the site when no refresh token is stored.
  EXPECT_EQ(site.http().Received().size(), 0u);
}

TEST_F(AuthTest, RefreshAnswered401SignsOut) {
  struct Case {
    Reply reply;
    std::string text;
  };
  // A 401 to a refresh signs out. The reply's message is appended in parentheses, and the
  // parentheses are empty when the reply has no message or is not JSON. The installation ID
  // survives the sign-out.
  const Case cases[] = {
      {Reply::Json({{"error", "invalid_grant"}, {"message", "your session ended"}}, 401),
       "sign in to Morrow first (your session ended)"},
      {Reply::Json({{"error", "invalid_grant"}}, 401), "sign in to Morrow first ()"},
      {Reply::Status(401, "<html>no</html>"), "sign in to Morrow first ()"},
  };
  for (const auto& c : cases) {
    SignIn();
    auth = MakeAuth();  // an empty cache, so the next use refreshes
    site.http().Queue("POST", std::string(FakeAccountSite::kTokenPath), c.reply);
    auto ticket = auth->LaunchTicket(Context::Background());
    ASSERT_FALSE(ticket);
    EXPECT_EQ(ticket.error().Text(), c.text);
    EXPECT_TRUE(ticket.error().Is(errSignedOut));
    ConfigRecord rec = cfg->snapshot();
    EXPECT_EQ(rec.AccountID, "");
    EXPECT_EQ(rec.AccountName, "");
    EXPECT_EQ(rec.RefreshToken, "");
    EXPECT_EQ(rec.InstallationID, "0123456789abcdef0123456789abcdef");
  }
  // The fake site's own refusal of a revoked token reads the same way.
  SignIn();
  auth = MakeAuth();
  // Every refresh token is revoked at the site; its own 401 message then shows in the parentheses.
  site.RevokeRefreshTokens("signed out everywhere");
  auto ticket = auth->LaunchTicket(Context::Background());
  ASSERT_FALSE(ticket);
  EXPECT_EQ(ticket.error().Text(), "sign in to Morrow first (signed out everywhere)");
  EXPECT_FALSE(SignedIn());
}

TEST_F(AuthTest, OtherRefreshFailuresKeepTheSignIn) {
  SignIn();
  const std::string stored = cfg->snapshot().RefreshToken;
  struct Case {
    Reply reply;
    std::string text;
  };
  // The slow reply waits 5 s, beyond the 1 s limit given to each Auth below, so it fails as an
  // unreachable site.
  Reply slow = Reply::Json({{"access_token", "late"}});
  slow.delay = 5s;
  // A JSON message is shown as written, whatever the status. A non-JSON body, or a message that is
  // not a string, reads as "answered HTTP n". A 200 that is not a proper token reply gives a json
  // or missing-token error. None of these sign out.
  const Case cases[] = {
      {Reply::Json({{"error", "server_error"}, {"message", "down for maintenance"}}, 500),
       "down for maintenance"},
      {Reply::Status(500), kHost + " answered HTTP 500"},
      {Reply::Status(503, "<html>busy</html>"), kHost + " answered HTTP 503"},
      {Reply::Json({{"message", 42}}, 502), kHost + " answered HTTP 502"},
      {Reply::Json({{"error", "forbidden"}, {"message", "banned"}}, 403), "banned"},
      {Reply::Status(200, "<html>not json</html>"), "json: "},
      {Reply::Json({{"access_token", "a"}, {"expires_in", "soon"}, {"refresh_token", "r"}}),
       "json: cannot unmarshal string into field \"expires_in\" of type int64"},
      {Reply::Json({{"access_token", "a"}, {"expires_in", 60}}), kHost + " answered without a refresh token"},
      {Reply::Json(nlohmann::json::array()), "json: cannot unmarshal array into an object"},
      {slow, kHost + " could not be reached: Post \"" + site.origin() + "/api/identity/companion/token\": "},
  };
  for (const auto& c : cases) {
    auth = MakeAuth(1s);
    site.http().Queue("POST", std::string(FakeAccountSite::kTokenPath), c.reply);
    auto token = auth->accessToken(Context::Background());
    ASSERT_FALSE(token) << c.text;
    // Only the start is compared because the parser's or transport's own detail follows it.
    EXPECT_TRUE(token.error().Text().starts_with(c.text)) << token.error().Text();
    EXPECT_FALSE(token.error().Is(errSignedOut)) << c.text;
    EXPECT_EQ(cfg->snapshot().RefreshToken, stored) << c.text;
  }
  // And the sign-in still works once the site is itself again.
  auth = MakeAuth();
  EXPECT_TRUE(auth->LaunchTicket(Context::Background()));
}

TEST_F(AuthTest, UnreachableSite) {
  SignIn();
  std::string dead;
  {
    // The site is destroyed when its block ends, and the test expects nothing to answer at its
    // origin afterwards.
    testsupport::FakeSite gone;
    dead = gone.origin();
  }
  // The setting ends in "/", yet the reported Post address is expected to hold one "/" before
  // "api".
  ASSERT_FALSE(cfg->change([&](ConfigRecord& r) { r.Site = dead + "/"; }));
  auth = MakeAuth();
  auto ticket = auth->LaunchTicket(Context::Background());
  ASSERT_FALSE(ticket);
  EXPECT_TRUE(ticket.error().Text().starts_with(
      kHost + " could not be reached: Post \"" + dead + "/api/identity/companion/token\": "))
      << ticket.error().Text();
  EXPECT_TRUE(SignedIn());
}

// A site setting without a host is refused before the code, the verifier or
// the refresh token is sent: a lenient URL reader would take
// "http:/127.0.0.1:port" to that host all the same.
TEST_F(AuthTest, ASiteWithoutAHostIsNeverAsked) {
  SignIn();
  const std::string hostPort = site.origin().substr(std::string_view("http://").size());
  struct Case {
    std::string site;
    std::string want;
  } cases[] = {
      {"http:/" + hostPort, "the site setting: \"http:/" + hostPort + "\" names no host"},
      {"http:/" + hostPort + "/", "the site setting: \"http:/" + hostPort + "\" names no host"},
      {"https:", "the site setting: \"https:\" names no host"},
      {"ftp://" + hostPort, "the site setting: \"ftp://" + hostPort + "\" is not an http(s) URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.site);
    site.http().ClearReceived();
    ASSERT_FALSE(cfg->change([&](ConfigRecord& r) { r.Site = c.site; }));
    auth = MakeAuth();
    auto back = QueryOf(auth->BeginSignIn(kCallback));
    // Even with a state BeginSignIn just issued, FinishSignIn fails on the site setting before any
    // request is made.
    EXPECT_EQ(auth->FinishSignIn(Context::Background(), "code", back["state"]).Text(), c.want);
    auto ticket = auth->LaunchTicket(Context::Background());
    ASSERT_FALSE(ticket);
    EXPECT_EQ(ticket.error().Text(), c.want);
    EXPECT_EQ(site.http().Received().size(), 0u);
    EXPECT_TRUE(SignedIn());
  }
}

TEST_F(AuthTest, TheRequestLimitCoversTheWholeReply) {
  SignIn();
  // late sends nothing for 5 s. dribble sends its body of about 210 bytes in 10-byte pieces every
  // 100 ms. Both exceed the 500 ms limit, so the limit must cover reading the body, not only
  // waiting for the headers.
  Reply late = Reply::Json({{"ticket", "t"}});
  late.delay = 5s;
  Reply dribble = Reply::Json({{"ticket", std::string(200, 't')}});
  dribble.pieceSize = 10;
  dribble.pieceDelay = 100ms;  // two seconds for the body
  for (const Reply& r : {late, dribble}) {
    auto shortAuth = MakeAuth(500ms);
    site.http().Queue("POST", std::string(FakeAccountSite::kLaunchPath), r);
    auto ticket = shortAuth->LaunchTicket(Context::Background());
    ASSERT_FALSE(ticket);
    EXPECT_TRUE(ticket.error().Text().starts_with(kHost + " could not be reached: "))
        << ticket.error().Text();
    EXPECT_NE(ticket.error().Text().find("timed out"), std::string::npos) << ticket.error().Text();
    EXPECT_TRUE(SignedIn());
  }
}

TEST_F(AuthTest, CancellationEndsARequest) {
  SignIn();
  Reply late = Reply::Json({{"ticket", "t"}});
  late.delay = 10s;
  site.http().Queue("POST", std::string(FakeAccountSite::kLaunchPath), late);
  // The reply is held for 10 s and the context is cancelled after 200 ms. The error must be
  // ErrCanceled and still name the host.
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  auto ticket = auth->LaunchTicket(ctx);
  canceller.join();
  ASSERT_FALSE(ticket);
  EXPECT_TRUE(ticket.error().Is(core::ErrCanceled));
  EXPECT_TRUE(ticket.error().Text().starts_with(kHost + " could not be reached: "));
}

// A reply whose body breaks off before its first byte still answered: its
// status speaks (a 401 to a refresh signs out); only a 200 needs its body.
TEST_F(AuthTest, RepliesCutBeforeTheirBody) {
  const std::string token(FakeAccountSite::kTokenPath), launch(FakeAccountSite::kLaunchPath);
  // A reply that declares 100 bytes of body and sends none.
  auto cut = [](int status) {
    Reply r = Reply::Status(status);
    r.declaredLength = 100;
    return r;
  };
  struct Case {
    std::string path;
    Reply reply;
    std::string want;  // how the error begins
    bool signedIn;     // afterwards
  };
  // Every status other than 200 is read from the status line alone, and a 401 to a refresh signs
  // out. Only the 200 to a launch needs its missing body, so it fails as a transfer error.
  const Case cases[] = {
      {launch, cut(404), kHost + " answered HTTP 404", true},
      {launch, cut(500), kHost + " answered HTTP 500", true},
      {token, cut(503), kHost + " answered HTTP 503", true},
      {token, cut(401), "sign in to Morrow first ()", false},
      {launch, cut(200),
       kHost + " could not be reached: Post \"" + site.origin() + launch +
           "\": transfer closed with 100 bytes remaining to read",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The 401 case signs out, so the next case signs in again first.
    if (!SignedIn()) SignIn();
    auth = MakeAuth();  // an empty cache: the ticket needs a refresh first
    site.http().Queue("POST", c.path, c.reply);
    auto ticket = auth->LaunchTicket(Context::Background());
    ASSERT_FALSE(ticket);
    EXPECT_TRUE(ticket.error().Text().starts_with(c.want)) << ticket.error().Text();
    EXPECT_EQ(SignedIn(), c.signedIn);
  }
}

// The code and its verifier, the refresh token and the bearer never follow a
// redirect, to another origin or to the site itself: the 3xx is the answer.
TEST_F(AuthTest, RedirectsAreAnswersNotFollowed) {
  // A second site at another origin. It must receive nothing.
  testsupport::FakeSite other;  // takes note of anything sent on to it
  const std::string token(FakeAccountSite::kTokenPath), launch(FakeAccountSite::kLaunchPath);
  struct Request {
    const char* name;
    std::string path;
    std::function<Error()> send;
  };
  const Request requests[] = {
      {"code grant", token,
       [&] {
         auto back = QueryOf(auth->BeginSignIn(kCallback));
         return auth->FinishSignIn(Context::Background(), "the-code", back["state"]);
       }},
      {"refresh", token,
       [&] {
         // A new Auth has no cached access token, so accessToken has to send the refresh that
         // meets the redirect.
         auth = MakeAuth();
         auto t = auth->accessToken(Context::Background());
         return t ? Error() : t.error();
       }},
      {"launch", launch,
       [&] {
         auth = MakeAuth();
         // The access token is fetched first, so the queued redirect meets the launch request and
         // not a refresh.
         EXPECT_TRUE(auth->accessToken(Context::Background()));  // asked before the redirect
         auto t = auth->LaunchTicket(Context::Background());
         return t ? Error() : t.error();
       }},
  };
  SignIn();
  // 307 and 308 would resend the POST and its body, while 302 and 303 turn a request into a GET.
  // Each must come back as an error naming the status.
  for (int status : {307, 308, 302, 303}) {
    // One target at another origin and one on the site itself; neither may be contacted.
    for (const std::string& location : {other.url("/caught"), site.origin() + "/moved"}) {
      for (const auto& r : requests) {
        SCOPED_TRACE(fmt::format("{} {} to {}", r.name, status, location));
        site.http().ClearReceived();
        site.http().Queue("POST", r.path, Reply::Redirect(location, status));
        EXPECT_EQ(r.send().Text(), fmt::format("{} answered HTTP {}", kHost, status));
        EXPECT_EQ(other.Received().size(), 0u);
        EXPECT_EQ(site.http().Count("/moved"), 0u);
        EXPECT_TRUE(SignedIn());
      }
    }
  }
}

TEST_F(AuthTest, HugeRepliesAreRefused) {
  SignIn();
  // 64 KiB repeated 1024 times is 64 MiB, far over the 1048576-byte limit named in the expected
  // error.
  Reply huge = Reply::Text(std::string(64 * 1024, ' '), "application/json");
  huge.repeat = 1024;  // 64 MiB of white space
  site.http().Queue("POST", std::string(FakeAccountSite::kLaunchPath), huge);
  auto ticket = auth->LaunchTicket(Context::Background());
  ASSERT_FALSE(ticket);
  EXPECT_EQ(ticket.error().Text(), kHost + " sent a reply larger than 1048576 bytes");

  // An error reply that large still reads by its status.
  huge.status = 500;
  site.http().Queue("POST", std::string(FakeAccountSite::kLaunchPath), huge);
  ticket = auth->LaunchTicket(Context::Background());
  ASSERT_FALSE(ticket);
  EXPECT_EQ(ticket.error().Text(), kHost + " answered HTTP 500");
  EXPECT_TRUE(SignedIn());
}

TEST_F(AuthTest, LaunchReplies) {
  SignIn();
  struct Case {
    Reply reply;
    bool ok;
    std::string text;  // the ticket, or the error
  };
  // Extra members are ignored and "Ticket" reads like "ticket". A missing or null ticket is
  // accepted as empty. A number, a non-JSON body, or any error status fails, and a 401 on launch
  // fails without signing out.
  const Case cases[] = {
      {Reply::Json({{"ticket", "T-1"}, {"extra", true}}), true, "T-1"},
      {Reply::Json({{"Ticket", "T-2"}}), true, "T-2"},
      {Reply::Json(nlohmann::json::object()), true, ""},  // Part of the game's launch to judge
      {Reply::Json({{"ticket", nullptr}}), true, ""},
      {Reply::Json({{"ticket", 7}}), false, "json: cannot unmarshal number into field \"ticket\" of type string"},
      {Reply::Status(200, "ticket"), false, "json: "},
      {Reply::Json({{"message", "the realm is closed"}}, 403), false, "the realm is closed"},
      {Reply::Status(401), false, kHost + " answered HTTP 401"},
  };
  for (const auto& c : cases) {
    site.http().Queue("POST", std::string(FakeAccountSite::kLaunchPath), c.reply);
    auto ticket = auth->LaunchTicket(Context::Background());
    ASSERT_EQ(bool(ticket), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*ticket, c.text);
    } else {
      EXPECT_TRUE(ticket.error().Text().starts_with(c.text)) << ticket.error().Text();
    }
    // A launch failure, even 401, leaves the sign-in alone.
    EXPECT_TRUE(SignedIn());
  }
}

// A code from the callback's query, a realm or a stored token may hold
// bytes that are not UTF-8; each request still goes out, with U+FFFD for
// each bad byte, and nothing throws.
TEST_F(AuthTest, TextThatIsNotUTF8IsSentWithReplacementCharacters) {
  const std::string r = "\xef\xbf\xbd";
  struct Case {
    const char* name;
    std::string_view path;
    std::function<void()> send;
    std::string member, want;
  };
  const Case cases[] = {
      {"code", FakeAccountSite::kTokenPath,
       [&] {
         // The code carries two bad bytes. The site refuses it, but the request must still have
         // been sent with one replacement character for each bad byte.
         auto back = Browse(auth->BeginSignIn(kCallback));
         EXPECT_EQ(auth->FinishSignIn(Context::Background(), "code-\xff\xfe", back["state"]).Text(),
                   "the sign-in code is not valid");
       },
       "code", "code-" + r + r},
      {"refresh token", FakeAccountSite::kTokenPath,
       [&] {
         // Stores a refresh token with a bad byte, so the refresh request must carry it replaced.
         ASSERT_FALSE(cfg->setSignIn("1", "a", "rt-\xe9"));
         auth = MakeAuth();  // no access token cached
         (void)auth->accessToken(Context::Background());
       },
       "refresh_token", "rt-" + r},
      {"realm", FakeAccountSite::kLaunchPath,
       [&] {
         SignIn();
         ASSERT_FALSE(cfg->change([](ConfigRecord& rec) { rec.Realm = "caf\xe9"; }));
         (void)auth->LaunchTicket(Context::Background());
       },
       "realm", "caf" + r},
  };
  for (const auto& c : cases) {
    site.http().ClearReceived();
    c.send();
    auto got = site.http().Received(c.path);
    ASSERT_FALSE(got.empty()) << c.name;
    // Each body must still parse as a JSON object before the member is compared.
    ASSERT_TRUE(got.back().Json().is_object()) << c.name << ": " << got.back().body;
    EXPECT_EQ(got.back().Json().value(c.member, ""), c.want) << c.name;
  }
}

TEST_F(AuthTest, UnknownOrUsedStateFailsWithoutARequest) {
  // An unknown or empty state fails with kUnknownSignIn before any request is sent.
  EXPECT_EQ(auth->FinishSignIn(Context::Background(), "code", "never-issued").Text(), kUnknownSignIn);
  EXPECT_EQ(auth->FinishSignIn(Context::Background(), "code", "").Text(), kUnknownSignIn);
  EXPECT_EQ(site.http().Received().size(), 0u);

  auto back = Browse(auth->BeginSignIn(kCallback));
  ASSERT_TRUE(Ok(auth->FinishSignIn(Context::Background(), back["code"], back["state"])));
  size_t sent = site.http().Received().size();
  // Finishing the same state twice fails the second time without a further request.
  EXPECT_EQ(auth->FinishSignIn(Context::Background(), back["code"], back["state"]).Text(), kUnknownSignIn);
  EXPECT_EQ(site.http().Received().size(), sent);

  // A sign-in from an earlier run is unknown to this one.
  back = Browse(auth->BeginSignIn(kCallback));
  // A new Auth forgets the states its predecessor issued.
  auth = MakeAuth();
  EXPECT_EQ(auth->FinishSignIn(Context::Background(), back["code"], back["state"]).Text(), kUnknownSignIn);
}

TEST_F(AuthTest, AFailedFinishStillUsesUpItsState) {
  auto back = Browse(auth->BeginSignIn(kCallback));
  site.http().Queue("POST", std::string(FakeAccountSite::kTokenPath),
                    Reply::Json({{"error", "invalid_grant"}, {"message", "the code has expired"}}, 400));
  // The site's 400 message is returned as written, and the state is used up all the same, so a
  // retry with the same code and state is unknown.
  EXPECT_EQ(auth->FinishSignIn(Context::Background(), back["code"], back["state"]).Text(),
            "the code has expired");
  EXPECT_EQ(auth->FinishSignIn(Context::Background(), back["code"], back["state"]).Text(), kUnknownSignIn);
  EXPECT_FALSE(SignedIn());
}

TEST_F(AuthTest, BadTokenRepliesToASignIn) {
  struct Case {
    Reply reply;
    std::string text;
  };
  // A truncated body, a member of the wrong type, a missing refresh token or an error status each
  // leave nothing stored, the account ID included.
  const Case cases[] = {
      {Reply::Status(200, "{\"access_token\":"), "json: "},
      {Reply::Json({{"access_token", "a"}, {"refresh_token", "r"}, {"account", "acc"}}),
       "json: cannot unmarshal string into field \"account\" of type object"},
      {Reply::Json({{"access_token", "a"}, {"expires_in", 60}}), kHost + " answered without a refresh token"},
      {Reply::Status(500), kHost + " answered HTTP 500"},
  };
  for (const auto& c : cases) {
    auto back = Browse(auth->BeginSignIn(kCallback));
    site.http().Queue("POST", std::string(FakeAccountSite::kTokenPath), c.reply);
    Error err = auth->FinishSignIn(Context::Background(), back["code"], back["state"]);
    EXPECT_TRUE(err.Text().starts_with(c.text)) << err.Text();
    EXPECT_FALSE(SignedIn());
    EXPECT_EQ(cfg->snapshot().AccountID, "");
  }
}

TEST_F(AuthTest, MissingMembersReadAsEmpty) {
  // No account and no access token: signed in, and the first use refreshes.
  auto back = Browse(auth->BeginSignIn(kCallback));
  // The reply has only a refresh token: the sign-in is stored with an empty account, and no access
  // token is cached.
  site.http().Queue("POST", std::string(FakeAccountSite::kTokenPath),
                    Reply::Json({{"refresh_token", "rt-stray"}}));
  ASSERT_TRUE(Ok(auth->FinishSignIn(Context::Background(), back["code"], back["state"])));
  EXPECT_EQ(cfg->refreshToken(), "rt-stray");
  EXPECT_EQ(cfg->snapshot().AccountID, "");
  // This second queued reply answers the refresh that accessToken must send because nothing is
  // cached.
  site.http().Queue("POST", std::string(FakeAccountSite::kTokenPath),
                    Reply::Json({{"access_token", "at-x"}, {"expires_in", 600}, {"refresh_token", "rt-y"}}));
  auto token = auth->accessToken(Context::Background());
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_EQ(*token, "at-x");
  EXPECT_EQ(cfg->refreshToken(), "rt-y");
}

TEST_F(AuthTest, TwoPendingSignInsBothFinish) {
  // Both states stay pending at once and are finished in the reverse order of their creation.
  std::string first = auth->BeginSignIn(kCallback);
  std::string second = auth->BeginSignIn(kCallback);
  EXPECT_NE(QueryOf(first)["state"], QueryOf(second)["state"]);
  auto b2 = Browse(second);
  auto b1 = Browse(first);
  EXPECT_TRUE(Ok(auth->FinishSignIn(Context::Background(), b2["code"], b2["state"])));
  EXPECT_TRUE(Ok(auth->FinishSignIn(Context::Background(), b1["code"], b1["state"])));
  EXPECT_TRUE(SignedIn());
}

TEST_F(AuthTest, PendingSignInsExpireAfterFifteenMinutes) {
  auto older = Browse(auth->BeginSignIn(kCallback));
  clock.Advance(1s);
  auto exact = Browse(auth->BeginSignIn(kCallback));
  // older was begun at t0 and exact at t0+1s. At t0+15m+1s, older is 1 s past fifteen minutes and
  // is dropped, while exact is exactly fifteen minutes old and stays.
  clock.Advance(15min);
  // A new sign-in drops those more than 15 minutes old: `older` but not
  // `exact`, which is 15 minutes old to the tick.
  auto fresh = Browse(auth->BeginSignIn(kCallback));
  EXPECT_EQ(auth->FinishSignIn(Context::Background(), older["code"], older["state"]).Text(), kUnknownSignIn);
  // Age is judged only when a sign-in begins, never when it finishes.
  clock.Advance(1h);
  EXPECT_TRUE(Ok(auth->FinishSignIn(Context::Background(), exact["code"], exact["state"])));
  EXPECT_TRUE(Ok(auth->FinishSignIn(Context::Background(), fresh["code"], fresh["state"])));
}

TEST_F(AuthTest, AnErrorRedirectLeavesTheSignInPending) {
  std::string link = auth->BeginSignIn(kCallback);
  // The site redirects back with an error and the same state but no code, and no token request is
  // made. The pending sign-in must survive so that the same link works again.
  site.SetAuthorizeError("access_denied");
  auto back = Browse(link);
  EXPECT_EQ(back["error"], "access_denied");
  EXPECT_EQ(back["state"], QueryOf(link)["state"]);
  EXPECT_EQ(back.count("code"), 0u);
  EXPECT_EQ(site.http().Count(FakeAccountSite::kTokenPath), 0u);
  // The player tries again in the same tab.
  site.SetAuthorizeError("");
  back = Browse(link);
  EXPECT_TRUE(Ok(auth->FinishSignIn(Context::Background(), back["code"], back["state"])));
}

TEST_F(AuthTest, SignOutForgetsTheSignInButNotPendingOnes) {
  SignIn();
  auto pendingBack = Browse(auth->BeginSignIn(kCallback));
  // An unrelated setting is changed first, to check that SignOut clears only the account and the
  // refresh token.
  ASSERT_FALSE(cfg->change([](ConfigRecord& r) { r.ClientPath = "/games/orunreach"; }));
  auth->SignOut();
  ConfigRecord rec = cfg->snapshot();
  EXPECT_EQ(rec.AccountID, "");
  EXPECT_EQ(rec.RefreshToken, "");
  EXPECT_EQ(rec.ClientPath, "/games/orunreach");
  // The cached access token went too.
  auto ticket = auth->LaunchTicket(Context::Background());
  ASSERT_FALSE(ticket);
  EXPECT_EQ(ticket.error().Text(), "sign in to Morrow first");
  EXPECT_TRUE(Ok(auth->FinishSignIn(Context::Background(), pendingBack["code"], pendingBack["state"])));
}

TEST_F(AuthTest, AFailedStoreKeepsTheAccessTokenForThisRun) {
  // The settings folder cannot be made: a file stands where it should be.
  dir.Write("blocked", "a file");
  cfg = std::make_shared<Config>(dir / "blocked/config.json", cfg->snapshot());
  auth = MakeAuth();
  auto back = Browse(auth->BeginSignIn(kCallback));
  Error err = auth->FinishSignIn(Context::Background(), back["code"], back["state"]);
  EXPECT_TRUE(err);
  // Stored in memory nevertheless, and the access token is cached.
  auto ticket = auth->LaunchTicket(Context::Background());
  ASSERT_TRUE(ticket) << ticket.error().Text();
  // FinishSignIn reports the failed save, yet the sign-in is kept in memory: the launch works, and
  // the only token request is the sign-in's own, since the cached access token served.
  EXPECT_EQ(site.http().Count(FakeAccountSite::kTokenPath), 1u);
}

TEST_F(AuthTest, TheLockIsNotHeldWhileTheSiteIsAsked) {
  SignIn();
  std::promise<void> arrived, release;
  auto released = release.get_future().share();
  // The launch reply is held until release is set. If Auth kept its lock while asking, BeginSignIn
  // and accessToken below would block and the test would never reach release.
  site.http().Route("POST", std::string(FakeAccountSite::kLaunchPath), [&](const testsupport::Request&) {
    arrived.set_value();
    released.wait();
    return Reply::Json({{"ticket", "T"}});
  });
  auto ticket = std::async(std::launch::async, [&] { return auth->LaunchTicket(Context::Background()); });
  arrived.get_future().wait();
  // These take the lock; they must not wait for the site.
  std::string link = auth->BeginSignIn(kCallback);
  EXPECT_FALSE(link.empty());
  // The access token cached by SignIn serves here, so this call needs the lock but not the site.
  auto token = auth->accessToken(Context::Background());
  EXPECT_TRUE(token);
  release.set_value();
  auto t = ticket.get();
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(*t, "T");
}

}  // namespace
}  // namespace morrow::companion
