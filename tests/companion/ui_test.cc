// The page server over real HTTP: a UI built from the real Auth, Game and
// Updater, the fake account site, the stand-in client and the test login
// service, asked by a plain HTTP/1.1 client as the page and other local
// programs would ask it.
#include "companion/ui.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "build_config.h"
#include "companion/ui_world.h"
#include "support/scoped_env.h"
#include "companion/web_files.h"

namespace morrow::companion {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::Eventually;
using testsupport::UiWorld;

// A std::string copy of the world's key, so tests can use substr on it and join it to other
// strings.
const std::string kKey(UiWorld::kKey);

// The parts of one response the tests check. Header names are lower-cased when read, so lookups do
// not depend on the case the server used.
struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  // Parsing with exceptions off gives a discarded value instead of throwing when a body is not
  // JSON.
  json Json() const { return json::parse(body, nullptr, false); }
  // A missing header comes back as an empty string, which tests can compare like any other value.
  std::string Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One request on a connection of its own. Fields in `fields` are sent as
// given (an empty value leaves the field out); Host and the key default to
// the right ones.
Answer Call(const UiWorld& w, const std::string& method, const std::string& target,
            std::string body = {}, std::map<std::string, std::string> fields = {}) {
  // try_emplace adds Host and the key only when the caller gave neither. A caller who passes an
  // empty value keeps it, and the empty check below then leaves that field out of the request.
  fields.try_emplace("Host", w.host);
  fields.try_emplace("X-Companion-Key", kKey);
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), w.port});
  beast::http::request<beast::http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  for (const auto& [k, v] : fields)
    if (!v.empty()) req.set(k, v);
  req.body() = std::move(body);
  // prepare_payload sets the length fields from the body. GET and HEAD skip it, so they carry no
  // body length.
  if (method != "GET" && method != "HEAD") req.prepare_payload();
  beast::http::write(sock, req);
  beast::flat_buffer buf;
  beast::http::response_parser<beast::http::string_body> parser;
  // Allows response bodies up to 16 MiB, so the largest embedded file is read whole.
  parser.body_limit(16 * 1024 * 1024);
  // A HEAD answer carries a Content-Length but no body; skip tells the parser not to wait for
  // those bytes.
  parser.skip(method == "HEAD");
  beast::http::read(sock, buf, parser);
  Answer a;
  a.status = static_cast<int>(parser.get().result_int());
  for (const auto& f : parser.get()) {
    std::string name(f.name_string());
    // Cast to unsigned char before tolower, because a negative char value is not a valid argument
    // to it.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    a.headers[name] = std::string(f.value());
  }
  a.body = parser.get().body();
  return a;
}

Answer Get(const UiWorld& w, const std::string& target) { return Call(w, "GET", target); }
Answer Post(const UiWorld& w, const std::string& target, const json& body = json::object()) {
  return Call(w, "POST", target, body.dump());
}

// Keys of a JSON object in the order they came on the wire.
std::vector<std::string> WireOrder(const std::string& text) {
  // ordered_json keeps members in the order they were parsed, so the keys come out as the server
  // wrote them. Invalid JSON throws here.
  std::vector<std::string> keys;
  auto doc = nlohmann::ordered_json::parse(text);
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  return keys;
}

// A raw connection for requests that a client library would not send.
class Raw {
 public:
  // no_delay sends each small write at once, which the byte-at-a-time tests depend on. SO_RCVTIMEO
  // bounds every recv at 15 s, so ReadToEnd returns even if the server never closes.
  explicit Raw(uint16_t port) : sock_(io_) {
    sock_.connect({asio::ip::make_address("127.0.0.1"), port});
    sock_.set_option(tcp::no_delay(true));  // small sends leave as they are
    timeval tv{.tv_sec = 15, .tv_usec = 0};
    ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // Sends bytes; false once the server has closed the connection.
  bool Send(std::string_view bytes) {
    // The error_code form returns false on a closed connection instead of throwing.
    boost::system::error_code ec;
    asio::write(sock_, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }
  // Everything until the server closes (or 15 s pass).
  std::string ReadToEnd() {
    std::string out;
    char buf[4096];
    for (;;) {
      // recv returns 0 when the server closes and -1 on the receive timeout or an error; either
      // ends the loop with what was read so far.
      ssize_t n = ::recv(sock_.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  asio::io_context io_;
  tcp::socket sock_;
};

// ---- Keys and hosts -------------------------------------------------------

TEST(PageServer, TheStaticFilesNeedNoKeyAndComeWithTheirTypes) {
  // Static files are served with any Host and no key. Each embedded file comes back byte for byte,
  // with its own content type and nosniff.
  UiWorld w;
  for (const WebFile& f : webFiles()) {
    SCOPED_TRACE(std::string(f.name));
    Answer a = Call(w, "GET", "/static/" + std::string(f.name), {},
                    {{"Host", "anything.example"}, {"X-Companion-Key", ""}});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, f.bytes);
    EXPECT_EQ(a.Header("content-type"), f.contentType);
    EXPECT_EQ(a.Header("x-content-type-options"), "nosniff");
  }
  EXPECT_EQ(Get(w, "/static/companion.css").Header("content-type"), "text/css; charset=utf-8");
  EXPECT_EQ(Get(w, "/static/logo.png").Header("content-type"), "image/png");
  // HEAD: the length without the body.
  Answer head = Call(w, "HEAD", "/static/Vera.ttf");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-length"), std::to_string(findWebFile("Vera.ttf")->bytes.size()));
  EXPECT_EQ(head.body, "");
}

// None of these targets is exactly the name of an embedded file under /static/. Some use
// dot-segments, percent-encoded dots or slashes, a subfolder, a doubled slash or another letter
// case. All get the same plain 404, so lookup is an exact name match.
TEST(PageServer, OnlyTheEmbeddedFilesAreServed) {
  UiWorld w;
  for (std::string target :
       {"/static/", "/static/nope.js", "/static/../CMakeLists.txt", "/static/..%2Fui.cc",
        "/static/%2e%2e/%2e%2e/etc/passwd", "/static/web/index.html", "/static/logo.svg",
        "/static/licenses/Vera-COPYRIGHT.txt", "/static//logo.png", "/static/LOGO.PNG"}) {
    SCOPED_TRACE(target);
    Answer a = Get(w, target);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "404 page not found\n");
  }
}

// The page needs both the exact key in k and the exact Host. A missing, shortened, lengthened or
// all-zero key is refused with the plain-text 403. So are another loopback name, a missing port, a
// trailing dot and the IPv6 loopback.
TEST(PageServer, ThePageNeedsTheHostAndTheKey) {
  UiWorld w;
  Answer page = Get(w, "/?k=" + kKey);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.Header("cache-control"), "no-store");
  EXPECT_EQ(page.Header("content-security-policy"),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' "
            "'unsafe-inline'; img-src 'self'; font-src 'self'");
  EXPECT_NE(page.body.find("<body data-key=\"" + kKey + "\">"), std::string::npos);
  EXPECT_EQ(page.body.find("{{"), std::string::npos);
  EXPECT_NE(page.body.find("<title>Morrow Companion</title>"), std::string::npos);

  // The port is used to build hosts that differ from w.host only in name or form.
  const std::string port = std::to_string(w.port);
  struct Case {
    std::string target, host;
  } cases[] = {
      {"/", w.host},
      {"/?k=", w.host},
      {"/?k=" + kKey.substr(0, 47), w.host},
      {"/?k=" + kKey + "0", w.host},
      {"/?k=" + std::string(48, '0'), w.host},
      {"/?k=" + kKey, "localhost:" + port},
      {"/?k=" + kKey, "127.0.0.1"},
      {"/?k=" + kKey, "127.0.0.1:" + port + "."},
      {"/?k=" + kKey, "[::1]:" + port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.host);
    Answer a = Call(w, "GET", c.target, {}, {{"Host", c.host}});
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body, "Open the companion from its own shortcut.");
    EXPECT_EQ(a.Header("content-type"), "text/plain; charset=utf-8");
  }
}

// Each refused set of fields is tried on every API route, with a body that would change the
// settings if it were accepted. Each map has exactly one entry: the key or the Host, replaced.
TEST(PageServer, TheApiNeedsTheHostAndTheKey) {
  UiWorld w;
  const std::string port = std::to_string(w.port);
  const std::map<std::string, std::string> refused[] = {
      {{"X-Companion-Key", ""}},
      {{"X-Companion-Key", "wrong"}},
      {{"X-Companion-Key", kKey.substr(1)}},
      {{"X-Companion-Key", std::string(48, 'f')}},
      {{"X-Companion-Key", "00112233445566778899AABBCCDDEEFF0011223344556677"}},
      {{"Host", "localhost:" + port}},
      {{"Host", "127.0.0.1:" + std::to_string(w.port + 1)}},
  };
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/api/state"},         {"POST", "/api/signin"},
      {"POST", "/api/client"},       {"POST", "/api/launch"},
      {"POST", "/api/content/check"}, {"POST", "/api/content/remove"},
      {"POST", "/api/play"},         {"POST", "/api/signout"},
      {"POST", "/api/quit"},
  };
  for (const auto& fields : refused) {
    for (const auto& [method, path] : routes) {
      // fields.begin() is that one entry; its value labels the trace.
      SCOPED_TRACE(method + " " + path + " " + fields.begin()->second);
      Answer a = Call(w, method, path, R"({"path":"/nowhere","runner":"wine"})", fields);
      EXPECT_EQ(a.status, 403);
      EXPECT_EQ(a.body, "forbidden");
      EXPECT_EQ(a.Header("content-type"), "text/plain; charset=utf-8");
    }
  }
  // Nothing happened: no sign-in, no change, no stop.
  EXPECT_EQ(w.site.http().Count(std::string(testsupport::FakeAccountSite::kTokenPath)), 0u);
  // After all the refusals: no token request reached the site, the settings are unchanged, and
  // quit never fired. A call with the right fields still gets 200.
  EXPECT_EQ(w.cfg->snapshot().ClientPath, w.gameDir.path());
  EXPECT_EQ(w.cfg->snapshot().Runner, "");
  EXPECT_FALSE(w.quit.Done());
  EXPECT_EQ(Get(w, "/api/state").status, 200);
}

// Unknown paths give 404. A known path with the wrong method gives 405, with Allow listing what it
// takes; routes that take GET also take HEAD.
TEST(PageServer, UnknownPathsAre404AndOtherMethods405) {
  UiWorld w;
  for (std::string target : {"/nope", "/api", "/api/", "/api/state/x", "/index.html", "/callback/x"}) {
    SCOPED_TRACE(target);
    Answer a = Get(w, target);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "404 page not found\n");
  }
  struct Case {
    std::string method, target, allow;
  } cases[] = {
      {"POST", "/api/state", "GET, HEAD"},   {"GET", "/api/play", "POST"},
      {"PUT", "/api/quit", "POST"},          {"DELETE", "/", "GET, HEAD"},
      {"POST", "/static/logo.png", "GET, HEAD"}, {"POST", "/callback", "GET, HEAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Answer a = Call(w, c.method, c.target);
    EXPECT_EQ(a.status, 405);
    EXPECT_EQ(a.Header("allow"), c.allow);
    EXPECT_EQ(a.body, "Method Not Allowed\n");
  }
  EXPECT_FALSE(w.quit.Done());
}

// ---- The state report -------------------------------------------------------

TEST(PageServer, TheStateReportHasEveryMemberInOrder) {
  // Members come in alphabetical order on the wire, and so do those of launch and updates.
  // WireOrder reads them without sorting, so this shows the order the server wrote.
  UiWorld w;
  Answer a = Get(w, "/api/state");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("content-type"), "application/json");
  EXPECT_EQ(a.Header("cache-control"), "no-store");
  EXPECT_EQ(WireOrder(a.body),
            (std::vector<std::string>{"account", "busy", "clientFound", "clientNote", "clientPath",
                                      "closeAfterGame", "downloadPage", "flash", "launch",
                                      "platform", "playing", "realm", "signedIn", "site", "status",
                                      "updateAvailable", "updates", "version"}));
  json s = a.Json();
  EXPECT_EQ(s["account"], "");
  EXPECT_EQ(s["busy"], false);
  EXPECT_EQ(s["clientFound"], true);
  // The stand-in is not the client build the realm expects.
  EXPECT_EQ(s["clientNote"],
            "This is not the client build Oru: Morrow expects (ORU-CL-438018); it may not connect.");
  EXPECT_EQ(s["clientPath"], w.gameDir.path());
  EXPECT_EQ(s["closeAfterGame"], false);
  EXPECT_EQ(s["downloadPage"], w.site.origin() + "/download/");
  EXPECT_EQ(s["flash"], "");
  EXPECT_EQ(s["platform"], "linux");
  EXPECT_EQ(s["playing"], false);
  EXPECT_EQ(s["realm"], "morrow");
  EXPECT_EQ(s["signedIn"], false);
  EXPECT_EQ(s["site"], w.site.origin());
  EXPECT_EQ(s["status"], "Ready");
  EXPECT_EQ(s["updateAvailable"], "");
  EXPECT_EQ(s["version"], std::string(build::version));
  EXPECT_EQ(WireOrder(s["launch"].dump()),
            (std::vector<std::string>{"error", "launchOptions", "plan", "protonPath", "runner",
                                      "winePrefix"}));
  EXPECT_EQ(s["launch"]["plan"], "the client directly");
  EXPECT_EQ(s["launch"]["error"], "");
  EXPECT_EQ(WireOrder(s["updates"].dump()), (std::vector<std::string>{"companion", "content", "offline"}));

  // A trailing "/" of the site does not double in the download page; the
  // closing hook answers for the window.
  ASSERT_FALSE(w.cfg->change([&](ConfigRecord& r) { r.Site = w.site.origin() + "//"; }));
  // The stored site keeps its "//", but the download page is built from it without doubling the
  // slash. The closing hook alone decides closeAfterGame.
  w.ui->setClosing([] { return true; });
  s = Get(w, "/api/state").Json();
  EXPECT_EQ(s["downloadPage"], w.site.origin() + "/download/");
  EXPECT_EQ(s["site"], w.site.origin() + "//");
  EXPECT_EQ(s["closeAfterGame"], true);

  // Without a game folder there is no plan, and the note says why.
  ASSERT_FALSE(w.cfg->change([&](ConfigRecord& r) { r.ClientPath = ""; }));
  // Without a game folder, clientNote carries the same text the updater gives for a missing
  // folder, and there is no plan.
  s = Get(w, "/api/state").Json();
  EXPECT_EQ(s["clientFound"], false);
  EXPECT_EQ(s["clientNote"], "choose where Orunreach is installed");
  EXPECT_EQ(s["launch"]["plan"], "");
}

// The check answers at once and runs afterwards, so Eventually polls until the newer companion
// version shows in updateAvailable.
TEST(PageServer, AnUpdateIsReportedAfterACheck) {
  UiWorld::Options o;
  o.latestCompanion = "2.1.0";
  UiWorld w(o);
  ASSERT_EQ(Post(w, "/api/content/check").status, 200);
  ASSERT_TRUE(Eventually([&] { return Get(w, "/api/state").Json()["updateAvailable"] == "2.1.0"; }));
  json s = Get(w, "/api/state").Json();
  EXPECT_EQ(s["updates"]["companion"]["state"], "available");
  EXPECT_EQ(s["updates"]["latestCompanion"], "2.1.0");
}

// ---- Sign-in ------------------------------------------------------------------

TEST(PageServer, SignInWithoutTheBrowserHandsTheAddressBack) {
  // The world is built not to open a browser, so sign-in answers opened=false with the authorize
  // link. Its redirect_uri is /callback on this server's own host.
  UiWorld w;  // noBrowser
  Answer a = Post(w, "/api/signin");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(WireOrder(a.body), (std::vector<std::string>{"opened", "url"}));
  json r = a.Json();
  EXPECT_EQ(r["opened"], false);
  const std::string url = r["url"];
  EXPECT_TRUE(url.starts_with(w.site.origin() + std::string(testsupport::FakeAccountSite::kAuthorizePath) + "?"));
  EXPECT_NE(url.find("redirect_uri=" + testsupport::QueryEscape("http://" + w.host + "/callback")),
            std::string::npos);
}

// SignIn goes through the site to the callback and returns that page. The page uses the same
// stylesheet and logo as the main page.
TEST(PageServer, TheCallbackFinishesTheSignInAndFlashesOnce) {
  UiWorld w;
  const std::string page = w.SignIn();
  EXPECT_NE(page.find("You are signed in. You can close this tab and return to the companion."),
            std::string::npos);
  EXPECT_NE(page.find("<main class=\"shell narrow\">"), std::string::npos);
  EXPECT_NE(page.find("<link rel=\"stylesheet\" href=\"/static/companion.css\">"), std::string::npos);
  EXPECT_NE(page.find("<img class=\"logo\" src=\"/static/logo.png\" alt=\"Morrow\">"), std::string::npos);
  EXPECT_NE(page.find("4000"), std::string::npos);
  EXPECT_NE(w.Log().find("msg=\"signed in\" account=Tester"), std::string::npos);

  // The flash appears on the first state read and is empty on the next, so it is shown once.
  json first = Get(w, "/api/state").Json();
  EXPECT_EQ(first["flash"], "You are signed in. You can close this tab and return to the companion.");
  EXPECT_EQ(first["signedIn"], true);
  EXPECT_EQ(first["account"], "Tester");
  EXPECT_EQ(Get(w, "/api/state").Json()["flash"], "");

  // Sign-out forgets the account.
  json out = Post(w, "/api/signout").Json();
  // Sign-out answers with the new state, so no extra poll is needed.
  EXPECT_EQ(out["signedIn"], false);
  EXPECT_EQ(out["account"], "");
}

// A callback carrying an error and the pending state reports the cancellation without asking the
// site for a token. It also leaves the pending sign-in open: the site's code for the same link
// still signs in afterwards.
TEST(PageServer, ACancelledCallbackLeavesThePendingSignIn) {
  UiWorld w;
  const std::string link = Post(w, "/api/signin").Json()["url"];
  // Takes the state parameter out of the authorize link's query, or an empty string if it is
  // missing.
  const std::string state = [&] {
    for (auto& [k, v] : testsupport::ParseQuery(link.substr(link.find('?') + 1)))
      if (k == "state") return v;
    return std::string();
  }();
  Answer a = Get(w, "/callback?error=access_denied&state=" + testsupport::QueryEscape(state));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(a.body.find("Sign-in was cancelled: access_denied"), std::string::npos);
  EXPECT_EQ(w.site.http().Count(std::string(testsupport::FakeAccountSite::kTokenPath)), 0u);
  EXPECT_EQ(Get(w, "/api/state").Json()["flash"], "Sign-in was cancelled: access_denied");

  // The sign-in it named is still pending: the site's code for it works.
  const std::string location = UiWorld::Authorize(link);
  // Only the part from "/callback" of the site's redirect is requested from the companion.
  Answer done = Get(w, location.substr(location.find("/callback")));
  EXPECT_NE(done.body.find("You are signed in."), std::string::npos);
  EXPECT_EQ(Get(w, "/api/state").Json()["signedIn"], true);
}

TEST(PageServer, AFailedCallbackSaysWhyAndEscapesIt) {
  UiWorld w;
  // A state this companion never issued is refused with a message, and no token is asked for.
  Answer a = Get(w, "/callback?code=x&state=%3Cscript%3E");
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("Sign-in failed: this sign-in was not started by this companion; start it again"),
            std::string::npos);
  // The error value is HTML-escaped into the page, so "<b>" never appears raw.
  Answer cancelled = Get(w, "/callback?error=%3Cb%3E%22x%22");
  EXPECT_NE(cancelled.body.find("Sign-in was cancelled: &lt;b&gt;&#34;x&#34;"), std::string::npos);
  EXPECT_EQ(cancelled.body.find("<b>"), std::string::npos);
  EXPECT_NE(w.Log().find("msg=\"sign-in failed\""), std::string::npos);
}

// ---- Settings -------------------------------------------------------------------

TEST(PageServer, TheGameFolderIsCheckedThenStoredClean) {
  UiWorld w;
  ASSERT_FALSE(w.cfg->change([](ConfigRecord& r) { r.ClientPath = ""; }));
  // A folder without the client executable gets 400 and nothing is stored; an empty body gets the
  // no-folder message.
  Answer bad = Post(w, "/api/client", {{"path", w.tmp / "nowhere"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Json(), json({{"message", "no ORUClient-Win64-Shipping.exe found under " + (w.tmp / "nowhere")}}));
  EXPECT_EQ(w.cfg->snapshot().ClientPath, "");
  EXPECT_EQ(Post(w, "/api/client", json::object()).Json()["message"], "choose where Orunreach is installed");

  // The member name is matched in any case. The value has spaces, a double quote and a single
  // quote around it, and these are trimmed before the path is checked and stored. Storing it saves
  // config.json and starts a content check.
  Answer ok = Call(w, "POST", "/api/client", R"({"PATH":"  \")" + w.gameDir.path() + R"(' "})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.Json()["clientPath"], w.gameDir.path());
  EXPECT_EQ(w.cfg->snapshot().ClientPath, w.gameDir.path());
  // Saved, and a content check started: the content comes to "ready".
  EXPECT_NE(w.configDir.Read("config.json").find(w.gameDir.path()), std::string::npos);
  EXPECT_TRUE(Eventually([&] { return Get(w, "/api/state").Json()["updates"]["content"]["state"] == "ready"; }));
}

// A runner must be a known name exactly, with no other case and no spaces. Launch options with an
// unclosed quote or a trailing backslash are refused. The valid protonPath and winePrefix sent
// alongside are not stored either, so a request is stored whole or not at all.
TEST(PageServer, LaunchSettingsAreCheckedThenStored) {
  UiWorld w;
  struct Bad {
    json body;
    std::string message;
  } bads[] = {
      {{{"runner", "Proton"}}, "unknown runner Proton"},
      {{{"runner", "steam"}}, "unknown runner steam"},
      {{{"runner", " wine"}}, "unknown runner  wine"},
      {{{"runner", "wine"}, {"launchOptions", "gamemoderun \"%command%"}},
       "the launch options have an unclosed quote or a trailing backslash"},
      {{{"launchOptions", "x\\"}}, "the launch options have an unclosed quote or a trailing backslash"},
  };
  for (const auto& b : bads) {
    SCOPED_TRACE(b.body.dump());
    json body = b.body;
    body["protonPath"] = "/opt/proton";
    body["winePrefix"] = "/pfx";
    Answer a = Post(w, "/api/launch", body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.Json(), json({{"message", b.message}}));
    // Nothing stored.
    ConfigRecord c = w.cfg->snapshot();
    EXPECT_EQ(c.Runner, "");
    EXPECT_EQ(c.ProtonPath, "");
    EXPECT_EQ(c.WinePrefix, "");
    EXPECT_EQ(c.LaunchOptions, "");
  }

  // Member names match in any case, values lose surrounding spaces and quotes, and unknown members
  // such as "extra" are ignored.
  Answer ok = Call(w, "POST", "/api/launch",
                   R"({"Runner":"proton","protonpath":" '/opt/GE Proton' ","WINEPREFIX":"\"/pfx\"",)"
                   R"("launchOptions":"  gamemoderun %command%  ","extra":1})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  json l = ok.Json()["launch"];
  EXPECT_EQ(l["runner"], "proton");
  EXPECT_EQ(l["protonPath"], "/opt/GE Proton");
  EXPECT_EQ(l["winePrefix"], "/pfx");
  EXPECT_EQ(l["launchOptions"], "gamemoderun %command%");

  // A body that is not JSON reads as empty members: automatic, no options.
  Answer empty = Call(w, "POST", "/api/launch", "not json");
  // A non-JSON body stores every member as empty, which also clears the Proton path saved just
  // before.
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.Json()["launch"]["runner"], "");
  EXPECT_EQ(w.cfg->snapshot().ProtonPath, "");
}

// ---- Content ----------------------------------------------------------------------

TEST(PageServer, ContentCheckAndRemoval) {
  // The check answers at once with the state, whose first member is "account". The content then
  // becomes ready in the background with the built bytes. Removal answers with the state already
  // "removed".
  UiWorld w;
  Answer check = Post(w, "/api/content/check");
  ASSERT_EQ(check.status, 200);
  EXPECT_EQ(WireOrder(check.body).front(), "account");
  ASSERT_TRUE(Eventually([&] { return Get(w, "/api/state").Json()["updates"]["content"]["state"] == "ready"; }));
  const std::string target = w.gameDir / (std::string(testsupport::kContentDir) + "/" + std::string(testsupport::kContentName));
  EXPECT_EQ(testsupport::ReadAll(target), w.build.target);

  Answer removed = Post(w, "/api/content/remove");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.Json()["updates"]["content"]["state"], "removed");
  EXPECT_FALSE(testsupport::Exists(target));
}

TEST(PageServer, AFailedContentCheckShowsInTheProgress) {
  UiWorld w;
  // The manifest answers 500, and setContent({}) clears any cached content, so the check ends in
  // "error" with the read failure.
  w.site.http().Serve("GET", std::string(testsupport::FakeDownloads::kManifestPath), testsupport::Reply::Status(500));
  w.updater->setContent({});  // nothing cached yet either
  ASSERT_EQ(Post(w, "/api/content/check").status, 200);
  ASSERT_TRUE(Eventually([&] { return Get(w, "/api/state").Json()["updates"]["content"]["state"] == "error"; }));
  json c = Get(w, "/api/state").Json()["updates"]["content"];
  EXPECT_TRUE(std::string(c["message"]).starts_with("the Oru: Morrow update information could not be read: "))
      << c.dump();
}

// ---- Play and the game --------------------------------------------------------------

TEST(PageServer, TheLaunchPlanOrItsErrorIsReportedAndStopsPlay) {
  // PATH, HOME and STEAM_DIR point where nothing exists, so no runner is found for a client that
  // ships as a Windows executable. The error shows in the state, and Play refuses with the same
  // text.
  UiWorld w;
  w.SignIn();
  // A Windows client, and nothing on PATH that could run it.
  testsupport::ScopedEnv path("PATH", w.tmp / "bin");
  testsupport::ScopedEnv home("HOME", w.tmp / "home");
  testsupport::ScopedEnv steam("STEAM_DIR", std::nullopt);
  w.tmp.Write("win/Game/ORU/Binaries/Win64/ORUClient-Win64-Shipping.exe", "MZ");
  ASSERT_EQ(Post(w, "/api/client", {{"path", w.tmp / "win"}}).status, 200);
  const std::string noRunner =
      "no Wine, Proton or umu-launcher was found; choose how to start the game in Settings";
  json s = Get(w, "/api/state").Json();
  EXPECT_EQ(s["launch"]["plan"], "");
  EXPECT_EQ(s["launch"]["error"], noRunner);
  Answer play = Post(w, "/api/play");
  EXPECT_EQ(play.status, 400);
  EXPECT_EQ(play.Json()["message"], noRunner);
  EXPECT_EQ(Get(w, "/api/state").Json()["playing"], false);

  // A runner chosen in the settings changes the plan and its description.
  w.tmp.Write("bin/wine", "#!/bin/sh\n");
  ::chmod((w.tmp / "bin/wine").c_str(), 0755);
  // An executable script named wine on PATH and the runner set to "wine" give a plan with no
  // error.
  ASSERT_EQ(Post(w, "/api/launch", {{"runner", "wine"}, {"launchOptions", "-windowed"}}).status, 200);
  s = Get(w, "/api/state").Json();
  EXPECT_EQ(s["launch"]["plan"], "Wine");
  EXPECT_EQ(s["launch"]["error"], "");
  // Choosing the Proton runner when none can be found gives that runner's own error instead.
  ASSERT_EQ(Post(w, "/api/launch", {{"runner", "proton"}}).status, 200);
  s = Get(w, "/api/state").Json();
  EXPECT_EQ(s["launch"]["error"],
            "no Proton was found; install Proton in Steam or choose a Proton folder in Settings");
}

TEST(PageServer, PlayStartsTheClientAndBusyRefusesContentWork) {
  UiWorld w;
  // Play needs a signed-in account before anything else is checked.
  Answer signedOut = Post(w, "/api/play");
  EXPECT_EQ(signedOut.status, 400);
  EXPECT_EQ(signedOut.Json()["message"], "sign in to Morrow first");

  w.SignIn();
  Answer play = Post(w, "/api/play");
  ASSERT_EQ(play.status, 200) << play.body;
  json s = play.Json();
  EXPECT_EQ(s["playing"], true);
  EXPECT_EQ(s["busy"], true);
  EXPECT_EQ(s["status"], "Playing");
  EXPECT_EQ(s["updates"]["content"]["state"], "ready");

  // While it runs: no content work, a second Play refused, the folder is
  // stored without a check.
  w.updater->setContent({.State = "ready", .Message = "marker"});
  // The marker set just before lets the test see whether any content work overwrote the state.
  // While the game runs, check and remove refuse with the busy error, and a second Play is
  // refused.
  Answer check = Post(w, "/api/content/check");
  EXPECT_EQ(check.status, 400);
  EXPECT_EQ(check.Json(), json({{"message", "close Orunreach first"}}));
  EXPECT_EQ(Post(w, "/api/content/remove").Json()["message"], "close Orunreach first");
  EXPECT_EQ(Post(w, "/api/play").Json()["message"], "the game is already running");
  // The folder change is stored without a check: 300 ms later the manifest fetch count and the
  // marker are both unchanged.
  const size_t manifestFetches = w.site.http().Count(std::string(testsupport::FakeDownloads::kManifestPath));
  Answer folder = Post(w, "/api/client", {{"path", w.gameDir.path() + "/"}});
  EXPECT_EQ(folder.status, 200);
  EXPECT_EQ(w.cfg->snapshot().ClientPath, w.gameDir.path() + "/");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(w.site.http().Count(std::string(testsupport::FakeDownloads::kManifestPath)), manifestFetches);
  EXPECT_EQ(Get(w, "/api/state").Json()["updates"]["content"]["message"], "marker");

  // Release ends the game; Eventually waits for the background to report that it is no longer
  // playing.
  w.Release();
  EXPECT_TRUE(Eventually([&] { return Get(w, "/api/state").Json()["playing"] == false; }));
  EXPECT_EQ(Get(w, "/api/state").Json()["status"], "Ready");
}

TEST(PageServer, APlayWaitingToPrepareDoesNotDelayOtherRequests) {
  // prepareHook holds Play inside its prepare step until release is set. Meanwhile each poll must
  // answer in under 1 s with busy and the preparing status, and the page must answer too.
  UiWorld w;
  w.SignIn();
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  // entered is set from inside the hook, so the polls run only while Play is certainly waiting.
  w.prepareHook = [&entered, released] {
    entered.set_value();
    released.wait();
  };
  auto play = std::async(std::launch::async, [&] { return Post(w, "/api/play"); });
  entered.get_future().wait();

  // The Play waits; a poll, the page and a file answer at once meanwhile.
  for (int i = 0; i < 5; ++i) {
    auto start = std::chrono::steady_clock::now();
    Answer s = Get(w, "/api/state");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.Json()["busy"], true);
    EXPECT_EQ(s.Json()["status"], "Preparing the Oru: Morrow content\u2026");
    EXPECT_LT(took, 1s) << "a poll waited for the Play";
  }
  EXPECT_EQ(Get(w, "/?k=" + kKey).status, 200);
  // The Play request is still unanswered after all the other requests.
  EXPECT_EQ(play.wait_for(0s), std::future_status::timeout);

  release.set_value();
  Answer done = play.get();
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.Json()["playing"], true);
}

// ---- Quit ---------------------------------------------------------------------------

TEST(PageServer, QuitAnswersThenTheServerIsGone) {
  // Quit answers first and stops later. It is not done when the answer arrives, is done after at
  // least 190 ms and within 3 s, and further connections then fail.
  UiWorld w;
  auto start = std::chrono::steady_clock::now();
  Answer a = Post(w, "/api/quit");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"ok\":true}\n");
  EXPECT_FALSE(w.quit.Done());
  ASSERT_TRUE(Eventually([&] { return w.quit.Done(); }, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
  w.serving.join();
  // The serving thread has already been joined; a finished thread is put in its place, so the
  // world can still join it when it is torn down.
  w.serving = std::thread([] {});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_THROW(Get(w, "/api/state"), boost::system::system_error);
  // Stopping again does nothing.
  w.ui->stop();
}

// ---- Limits ---------------------------------------------------------------------------

TEST(PageServer, ABodyOverTheCapIsRefused) {
  UiWorld w;
  // A path of 9000 bytes puts the body over the cap, so the request gets 413 and the folder is not
  // changed.
  const std::string big = R"({"path":")" + std::string(9000, 'a') + R"("})";
  Answer a = Call(w, "POST", "/api/client", big);
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(w.cfg->snapshot().ClientPath, w.gameDir.path());
  // Without a declared length (chunked), the same.
  Raw raw(w.port);
  std::string chunks;
  // Twenty chunks of 0x200 (512) bytes make 10240 bytes without a declared length, which is
  // refused the same way. The server keeps serving others afterwards.
  for (int i = 0; i < 20; ++i) chunks += "200\r\n" + std::string(512, 'x') + "\r\n";
  raw.Send("POST /api/launch HTTP/1.1\r\nHost: " + w.host + "\r\nX-Companion-Key: " + kKey +
           "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks + "0\r\n\r\n");
  EXPECT_TRUE(raw.ReadToEnd().starts_with("HTTP/1.1 413 "));
  EXPECT_EQ(Get(w, "/api/state").status, 200);
}

// Each request goes out one byte at a time, 200 µs apart, so reads can split anywhere. The JSON
// here is 22 bytes, so size is "16" in hex. An empty chunked body stores empty options, chunk
// extensions are ignored, and a trailer after the last chunk is accepted.
TEST(PageServer, AChunkedBodyIsReadWhateverPiecesItComesIn) {
  // Each body is sent a byte at a time, so the server sees every split of
  // its chunk lines; the first case ends with its only chunk, the last.
  const std::string json = R"({"launchOptions":"-w"})";
  const std::string size = fmt::format("{:x}", json.size());
  const struct {
    const char* name;
    std::string chunks;
    std::string saved;
  } cases[] = {
      {"no data", "0\r\n\r\n", ""},
      {"one chunk", size + "\r\n" + json + "\r\n0\r\n\r\n", "-w"},
      {"extensions and a trailer",
       size + ";a=b\r\n" + json + "\r\n0;z\r\nX-After: 1\r\n\r\n", "-w"},
  };
  UiWorld w;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from "before", so the stored value shows what that case alone saved.
    ASSERT_FALSE(w.cfg->change([](ConfigRecord& r) { r.LaunchOptions = "before"; }));
    Raw raw(w.port);
    const std::string request = "POST /api/launch HTTP/1.1\r\nHost: " + w.host +
                                "\r\nX-Companion-Key: " + kKey +
                                "\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                c.chunks;
    for (char b : request) {
      ASSERT_TRUE(raw.Send(std::string_view(&b, 1)));
      std::this_thread::sleep_for(200us);
    }
    EXPECT_TRUE(raw.ReadToEnd().starts_with("HTTP/1.1 200 "));
    // The empty case clears the options just as a non-JSON body does.
    EXPECT_EQ(w.cfg->snapshot().LaunchOptions, c.saved);
  }
}

// A chunk-size line that never ends, with 40000 bytes of extension, gets 413 rather than being
// read on. The server still serves others afterwards.
TEST(PageServer, AChunkLineWithoutEndIsRefused) {
  UiWorld w;
  Raw raw(w.port);
  raw.Send("POST /api/launch HTTP/1.1\r\nHost: " + w.host + "\r\nX-Companion-Key: " + kKey +
           "\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(40000, 'e'));
  EXPECT_TRUE(raw.ReadToEnd().starts_with("HTTP/1.1 413 "));
  EXPECT_EQ(Get(w, "/api/state").status, 200);
}

TEST(PageServer, AHeaderFloodIsRefused) {
  UiWorld w;
  Raw raw(w.port);
  std::string head = "GET /api/state HTTP/1.1\r\nHost: " + w.host + "\r\n";
  // 2000 header lines of over 50 bytes each make a head of more than 100 KB, which gets 431.
  for (int i = 0; i < 2000; ++i) head += "X-Flood-" + std::to_string(i) + ": " + std::string(40, 'f') + "\r\n";
  raw.Send(head);
  EXPECT_TRUE(raw.ReadToEnd().starts_with("HTTP/1.1 431 "));
  Answer ok = Get(w, "/api/state");
  EXPECT_EQ(ok.status, 200);
}

// With a 500 ms header limit, two connections are closed with no answer: one that sends nothing
// and one that stops partway through its head. Another client is served meanwhile. Both closings
// end well before the 15 s receive timeout in Raw.
TEST(PageServer, SilentAndIdleConnectionsAreClosedWithoutHarm) {
  UiWorld::Options o;
  o.limits.headerRead = 500ms;
  UiWorld w(o);
  auto start = std::chrono::steady_clock::now();
  Raw silent(w.port);
  Raw slow(w.port);
  slow.Send("GET /api/state HTTP/1.1\r\n");
  // Others are served meanwhile.
  EXPECT_EQ(Get(w, "/api/state").status, 200);
  EXPECT_EQ(silent.ReadToEnd(), "");
  EXPECT_EQ(slow.ReadToEnd(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // A keep-alive connection that stays idle after its answer is closed too.
  Raw idle(w.port);
  // A keep-alive connection that stays quiet after one answer is closed too, so ReadToEnd returns
  // in under 5 s.
  start = std::chrono::steady_clock::now();
  idle.Send("GET /static/companion.css HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string all = idle.ReadToEnd();
  EXPECT_TRUE(all.starts_with("HTTP/1.1 200 "));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(PageServer, ConnectionsBeyondTheCapAreClosedAndTheRestServed) {
  UiWorld::Options o;
  o.limits.connections = 4;
  // The 2 s header limit keeps the four held connections open while the fifth is tried.
  o.limits.headerRead = 2s;
  UiWorld w(o);
  std::vector<std::unique_ptr<Raw>> held;
  for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<Raw>(w.port));
  // The pause lets the server accept the four before the extra connection arrives.
  std::this_thread::sleep_for(100ms);
  Raw extra(w.port);
  // The fifth connection is over the cap of 4, so it is closed without an answer.
  EXPECT_EQ(extra.ReadToEnd(), "");  // closed unanswered
  held.clear();
  // The server may not have seen the closings yet, so Eventually retries; a failed connection
  // throws and counts as not yet.
  EXPECT_TRUE(Eventually([&] {
    try {
      return Get(w, "/api/state").status == 200;
    } catch (const std::exception&) {
      return false;
    }
  }));
}

TEST(PageServer, KeepAliveWorksForHttp10AndHttp11) {
  UiWorld w;
  for (std::string version : {"HTTP/1.0", "HTTP/1.1"}) {
    SCOPED_TRACE(version);
    Raw raw(w.port);
    const std::string line = "GET /static/companion.css " + version + "\r\nHost: x\r\n";
    const bool old = version == "HTTP/1.0";
    // Two requests on one connection; the second asks to close it (in
    // HTTP/1.0, by not asking to keep it).
    ASSERT_TRUE(raw.Send(line + (old ? "Connection: keep-alive\r\n" : "") + "\r\n" + line +
                         (old ? "" : "Connection: close\r\n") + "\r\n"));
    // HTTP/1.0 needs Connection: keep-alive for a second request, and the server echoes it.
    // HTTP/1.1 keeps the connection by default, and the second request ends it with Connection:
    // close.
    std::string all = raw.ReadToEnd();
    EXPECT_TRUE(all.starts_with(version + " 200 OK\r\n")) << all.substr(0, 80);
    if (old) {
      EXPECT_NE(all.find("Connection: keep-alive\r\n"), std::string::npos);
    }
    // The search starts at offset 10 so it skips the first status line and finds the second
    // answer.
    size_t second = all.find(version + " 200 OK", 10);
    EXPECT_NE(second, std::string::npos);
  }
}

TEST(PageServer, MalformedRequestsGet400) {
  UiWorld w;
  // A line that is no request line, an absolute-form target, a bad percent escape and a negative
  // Content-Length each get 400, and the server still serves others afterwards.
  for (std::string request :
       {"GARBAGE\r\n\r\n", "GET http://x/ HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /static/%zz HTTP/1.1\r\nHost: x\r\n\r\n", "GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n"}) {
    SCOPED_TRACE(request);
    Raw raw(w.port);
    raw.Send(request);
    EXPECT_TRUE(raw.ReadToEnd().starts_with("HTTP/1.1 400 "));
  }
  EXPECT_EQ(Get(w, "/api/state").status, 200);
}

}  // namespace
}  // namespace morrow::companion
