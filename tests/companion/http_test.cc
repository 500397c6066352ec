/*
 * Exercises HttpClient against local FakeSite servers, which record every request they receive, so
 * each test checks both the response and exactly what went out on the wire. The fixture blanks the
 * proxy variables for each test, so requests reach the fake site directly unless a test sets a
 * proxy itself. The tests cover the headers sent, status handling, redirect limits and per-request
 * refusal, body limits, the Stream head and body callbacks, the three kinds of time limit,
 * cancellation, proxies and sharing one client between threads.
 */
#include "companion/http.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <thread>

#include "build_config.h"
#include "support/fake_site.h"

namespace morrow::companion {
namespace {

using namespace std::chrono_literals;
using core::Context;
using testsupport::FakeSite;
using testsupport::Reply;

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  // The earlier value is kept only when the variable exists, so the destructor can tell "was
  // unset" from "was empty" and restore exactly that state.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  // When several are nested, as the fixture's members and a test's own ScopedEnv are, destruction
  // runs in reverse order, so each one restores the value the one before it set.
  ~ScopedEnv() {
    // An empty old_ means the variable was absent before, so it is removed rather than set to an
    // empty string.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; every use here passes a string
  // literal.
  const char* name_;
  std::optional<std::string> old_;
};

// Every test runs without the caller's proxy settings.
class HttpClientTest : public ::testing::Test {
 protected:
  // The lower- and upper-case spellings are both covered for all_proxy and no_proxy, and only the
  // lower case for http_proxy and https_proxy.
  ScopedEnv noHttp_{"http_proxy", ""};
  ScopedEnv noHttps_{"https_proxy", ""};
  ScopedEnv noAll_{"all_proxy", ""};
  ScopedEnv noAllUpper_{"ALL_PROXY", ""};
  ScopedEnv noBypass_{"no_proxy", ""};
  ScopedEnv noBypassUpper_{"NO_PROXY", ""};
  FakeSite site_;
};

// The reply body {"ok":true} is 11 bytes, which is the contentLength expected below.
TEST_F(HttpClientTest, PostSendsBodyHeadersAndUserAgent) {
  site_.Serve("POST", "/echo", Reply::Json({{"ok", true}}, 201));
  HttpClient client;
  HttpRequest req{.method = "POST", .url = site_.url("/echo"), .body = R"({"a":1})"};
  req.headers.Add("Content-Type", "application/json");
  // A header with an empty value must still be sent; HasHeader checks this below.
  req.headers.Add("X-Empty", "");
  auto resp = client.Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, R"({"ok":true})");
  EXPECT_EQ(resp->headers.Get("content-type"), "application/json");
  EXPECT_EQ(resp->contentLength, 11);
  EXPECT_FALSE(resp->truncated);

  auto got = site_.Received("/echo");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].body, R"({"a":1})");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].Header("User-Agent"), "MorrowCompanion/" + std::string(build::version));
  EXPECT_TRUE(got[0].HasHeader("X-Empty"));
  // A POST body must go out without an Expect header, so the request never waits for a 100
  // Continue.
  EXPECT_FALSE(got[0].HasHeader("Expect"));
}

// Only what the caller asks for goes out, besides User-Agent and what HTTP
// itself needs: no "Accept: */*", no form Content-Type, no Expect.
TEST_F(HttpClientTest, SendsOnlyTheHeadersAskedFor) {
  // The same path is served for GET and POST so each case below can reach it with either method.
  site_.Serve("GET", "/h", Reply::Text("ok"));
  site_.Serve("POST", "/h", Reply::Text("ok"));
  struct Case {
    const char* name;
    HttpRequest req;
    std::vector<std::string> want;  // "Name: value", in any order
  };
  const std::string ua = "User-Agent: MorrowCompanion/" + std::string(build::version);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(site_.port());
  HttpRequest withAccept{.url = site_.url("/h")};
  withAccept.headers.Add("Accept", "application/json");
  HttpRequest typedPost{.method = "POST", .url = site_.url("/h"), .body = "{}"};
  typedPost.headers.Add("Content-Type", "application/json");
  const Case cases[] = {
      {"GET", {.url = site_.url("/h")}, {host, ua}},
      {"GET with Accept", withAccept, {host, ua, "Accept: application/json"}},
      {"POST", {.method = "POST", .url = site_.url("/h"), .body = "a=1"}, {host, ua, "Content-Length: 3"}},
      {"POST with its type", typedPost, {host, ua, "Content-Length: 2", "Content-Type: application/json"}},
  };
  // Both lists are sorted and compared whole, so any extra header the client adds, or any missing
  // one, fails the case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Received requests are cleared for each case, so got[0] is always this case's request.
    site_.ClearReceived();
    auto resp = HttpClient().Do(Context::Background(), c.req);
    ASSERT_TRUE(resp) << resp.error().Text();
    auto got = site_.Received("/h");
    ASSERT_EQ(got.size(), 1u);
    std::vector<std::string> sent;
    for (const auto& [name, value] : got[0].headers) sent.push_back(name + ": " + value);
    std::vector<std::string> want = c.want;
    std::sort(sent.begin(), sent.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(sent, want);
  }
}

TEST_F(HttpClientTest, AnyStatusIsAResponse) {
  // 4xx and 5xx replies are successful results carrying their status, not errors; 204 is sent with
  // an empty body.
  for (int status : {204, 400, 401, 404, 500, 503}) {
    site_.Queue("GET", "/s", Reply::Status(status, status == 204 ? "" : "nope"));
    auto resp = HttpClient().Do(Context::Background(), {.url = site_.url("/s")});
    ASSERT_TRUE(resp) << status << ": " << resp.error().Text();
    EXPECT_EQ(resp->status, status);
  }
}

// A CR LF inside a header value would split it into a second header line, so the request must fail
// before anything is sent.
TEST_F(HttpClientTest, RefusesHeaderInjection) {
  HttpRequest req{.url = site_.url("/x")};
  req.headers.Add("X-Bad", "a\r\nX-Injected: 1");
  auto resp = HttpClient().Do(Context::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().Text().find("invalid header field \"X-Bad\""), std::string::npos);
  // Nothing reaches the site, so the check happens before any connection is made.
  EXPECT_EQ(site_.Received().size(), 0u);
}

// Each scheme other than HTTP is refused outright, and also when a redirect points to one.
TEST_F(HttpClientTest, SpeaksOnlyHttp) {
  for (std::string url : {"file:///etc/hostname", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    auto resp = HttpClient().Do(Context::Background(), {.url = url});
    EXPECT_FALSE(resp) << url;
  }
  // Nor after a redirect.
  site_.Serve("GET", "/to-file", Reply::Redirect("file:///etc/hostname"));
  auto resp = HttpClient().Do(Context::Background(), {.url = site_.url("/to-file")});
  EXPECT_FALSE(resp);
}

// A chain /hop/0 -> /hop/1 -> ... -> /hop/n, which answers "end".
void ServeHops(FakeSite& site, int n) {
  // ServeHops(site, n) makes n redirects in all: /hop/i points to /hop/i+1 for i below n, and
  // /hop/n answers with text.
  for (int i = 0; i < n; ++i)
    site.Serve("GET", "/hop/" + std::to_string(i), Reply::Redirect("/hop/" + std::to_string(i + 1)));
  site.Serve("GET", "/hop/" + std::to_string(n), Reply::Text("end"));
}

// With 11 hops, starting at /hop/1 takes ten redirects (1→2 … 10→11) and succeeds, while starting
// at /hop/0 takes eleven and fails.
TEST_F(HttpClientTest, FollowsAtMostTenRedirects) {
  ServeHops(site_, 11);
  HttpClient client;
  auto ten = client.Do(Context::Background(), {.url = site_.url("/hop/1")});
  ASSERT_TRUE(ten) << ten.error().Text();
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(ten->body, "end");
  // The response url is the final one after the redirects, not the one requested.
  EXPECT_EQ(ten->url, site_.url("/hop/11"));

  auto eleven = client.Do(Context::Background(), {.url = site_.url("/hop/0")});
  ASSERT_FALSE(eleven);
  EXPECT_NE(eleven.error().Text().find("redirects"), std::string::npos) << eleven.error().Text();
}

// With maxRedirects 0, the 302 itself is the result, and its relative Location comes back as the
// site sent it.
TEST_F(HttpClientTest, WithoutRedirectsA3xxIsTheResponse) {
  ServeHops(site_, 1);
  HttpClient client({.maxRedirects = 0});
  auto resp = client.Do(Context::Background(), {.url = site_.url("/hop/0")});
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->headers.Get("Location"), "/hop/1");
  // /hop/1 was never requested, so the client did not peek at the redirect target.
  EXPECT_EQ(site_.Count("/hop/1"), 0u);
}

// A request may refuse redirects whatever its client follows: the 3xx is
// its response, and nothing is sent on to where it points.
TEST_F(HttpClientTest, ARequestThatFollowsNoRedirect) {
  FakeSite other;
  HttpClient client;  // follows up to ten for its other requests
  // Each redirect status is tried, with both a target on another site and one on the same site;
  // the body stands for a secret that must not be forwarded.
  for (int status : {301, 302, 303, 307, 308}) {
    for (const std::string& location : {other.url("/caught"), site_.url("/moved")}) {
      SCOPED_TRACE(fmt::format("{} to {}", status, location));
      site_.Queue("POST", "/secret", Reply::Redirect(location, status));
      HttpRequest req{.method = "POST", .url = site_.url("/secret"), .body = "refresh_token=x"};
      req.followRedirects = false;
      auto resp = client.Do(Context::Background(), req);
      ASSERT_TRUE(resp) << resp.error().Text();
      EXPECT_EQ(resp->status, status);
      EXPECT_EQ(resp->headers.Get("Location"), location);
      // The url stays the one requested, since nothing was followed.
      EXPECT_EQ(resp->url, site_.url("/secret"));
    }
  }
  // Neither target saw a request, in any of the ten combinations.
  EXPECT_EQ(other.Received().size(), 0u);
  EXPECT_EQ(site_.Count("/moved"), 0u);
  // The same client still follows for a request that allows it.
  site_.Queue("GET", "/hop", Reply::Redirect(other.url("/landing"), 307));
  auto resp = client.Do(Context::Background(), {.url = site_.url("/hop")});
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(other.Count("/landing"), 1u);
}

TEST_F(HttpClientTest, BodyLimit) {
  site_.Serve("GET", "/ten", Reply::Text("0123456789"));
  HttpClient client;
  struct Case {
    int64_t limit;
    std::string body;
    bool truncated;
  };
  // The body is ten bytes. A limit of 10 or 11 keeps it whole, 9 keeps nine bytes and sets
  // truncated, 0 keeps nothing and sets truncated, and -1 means no limit at all.
  for (const Case& c : {Case{10, "0123456789", false}, Case{11, "0123456789", false},
                        Case{9, "012345678", true}, Case{0, "", true}, Case{-1, "0123456789", false}}) {
    auto resp = client.Do(Context::Background(), {.url = site_.url("/ten"), .bodyLimit = c.limit});
    ASSERT_TRUE(resp) << c.limit << ": " << resp.error().Text();
    EXPECT_EQ(resp->body, c.body) << c.limit;
    EXPECT_EQ(resp->truncated, c.truncated) << c.limit;
  }
}

// The declared body is 64 KiB sent 65,536 times, four GiB in all, so the test only ends promptly
// if reading stops near the limit.
TEST_F(HttpClientTest, BodyLimitStopsAHugeBodyEarly) {
  Reply huge = Reply::Text(std::string(64 * 1024, 'x'));
  huge.repeat = 64 * 1024;  // 4 GiB declared and offered
  site_.Serve("GET", "/huge", huge);
  auto resp = HttpClient().Do(Context::Background(), {.url = site_.url("/huge"), .bodyLimit = 1025});
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->body.size(), 1025u);
  EXPECT_TRUE(resp->truncated);
  // contentLength reports the size the site declared, not the 1025 bytes kept.
  EXPECT_EQ(resp->contentLength, int64_t(64) * 1024 * 64 * 1024);
}

// 100,000 bytes are sent in 7,000-byte pieces, so the body callback runs many times.
TEST_F(HttpClientTest, StreamGivesTheHeadBeforeTheBody) {
  Reply big = Reply::Text(std::string(100000, 'b'), "application/octet-stream");
  big.pieceSize = 7000;
  site_.Serve("GET", "/big", big);
  std::vector<std::string> events;
  size_t bytes = 0;
  Error err = HttpClient().Stream(
      Context::Background(), {.url = site_.url("/big")},
      [&](const HttpResponseHead& head) {
        events.push_back("head " + std::to_string(head.status) + " " +
                         std::to_string(head.contentLength));
        EXPECT_EQ(bytes, 0u);
        return Error();
      },
      [&](std::string_view piece) {
        // Only the first piece adds an event, so the expected list {head, body} shows the head
        // came exactly once and before any body byte.
        if (bytes == 0) events.push_back("body");
        bytes += piece.size();
        return Error();
      });
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(bytes, 100000u);
  EXPECT_EQ(events, (std::vector<std::string>{"head 200 100000", "body"}));
}

// A 404 with no body still calls the head callback exactly once; the body callback may be null
// when there is no body to deliver.
TEST_F(HttpClientTest, StreamCallsTheHeadForAnEmptyBody) {
  site_.Serve("GET", "/empty", Reply::Status(404));
  int heads = 0;
  Error err = HttpClient().Stream(
      Context::Background(), {.url = site_.url("/empty")},
      [&](const HttpResponseHead& head) {
        ++heads;
        EXPECT_EQ(head.status, 404);
        EXPECT_EQ(head.contentLength, 0);
        return Error();
      },
      nullptr);
  EXPECT_FALSE(err);
  EXPECT_EQ(heads, 1);
}

TEST_F(HttpClientTest, CallbackErrorsEndTheTransferUnchanged) {
  // A 1 MiB text sent 1,024 times declares one GiB, so the head callback refuses it by its
  // contentLength.
  Reply big = Reply::Text(std::string(1 << 20, 'b'));
  big.repeat = 1024;
  site_.Serve("GET", "/big", big);
  const Error headErr = Error::Sentinel("too long");
  size_t bytes = 0;
  Error err = HttpClient().Stream(
      Context::Background(), {.url = site_.url("/big")},
      [&](const HttpResponseHead& head) { return head.contentLength > 1000 ? headErr : Error(); },
      [&](std::string_view piece) {
        bytes += piece.size();
        return Error();
      });
  // The callback's error comes back as the same error, with the same text and no wrapping, and no
  // body was read.
  EXPECT_TRUE(err.Is(headErr));
  EXPECT_EQ(err.Text(), "too long");
  EXPECT_EQ(bytes, 0u);

  const Error bodyErr = Error::Sentinel("disk full");
  // A null head callback is allowed; the body callback's error ends the transfer and is returned
  // as is.
  err = HttpClient().Stream(Context::Background(), {.url = site_.url("/big")}, nullptr,
                            [&](std::string_view) { return bodyErr; });
  EXPECT_TRUE(err.Is(bodyErr));
}

TEST_F(HttpClientTest, ACutOffBodyIsAnError) {
  Reply cut = Reply::Text("short");
  // The site declares 100 bytes but sends only the 5 of "short", so Do must fail instead of
  // returning a short body.
  cut.declaredLength = 100;
  site_.Serve("GET", "/cut", cut);
  auto resp = HttpClient().Do(Context::Background(), {.url = site_.url("/cut")});
  ASSERT_FALSE(resp);
  // Errors carry a prefix of the method name in title case and the quoted URL.
  EXPECT_TRUE(resp.error().Text().starts_with("Get \"" + site_.url("/cut") + "\": "))
      << resp.error().Text();
}

// The head is handed over when it ends, so a body that then breaks off or
// stalls is told apart from a site that never answered.
TEST_F(HttpClientTest, TheHeadComesWhenItEndsWhateverTheBodyDoes) {
  struct Case {
    std::string name;
    Reply reply;
    std::string wantTail;  // how the error ends
  };
  // The head arrives intact and then the connection closes before any body byte, so the failure
  // falls inside the body.
  auto cut = [](int status) {
    Reply r = Reply::Status(status);
    r.declaredLength = 100;  // and the connection closes before any byte
    return r;
  };
  Reply stalls = Reply::Text("late");
  // A body delay of 30 s against the client's 1 s timeout gives the "timed out" case.
  stalls.bodyDelay = 30s;
  Reply redirectThenCut = Reply::Redirect("/cut");
  const Case cases[] = {
      {"200, cut before the body", cut(200), "transfer closed with 100 bytes remaining to read"},
      {"404, cut before the body", cut(404), "transfer closed with 100 bytes remaining to read"},
      {"200, the body stalls", stalls, "timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site_.Queue("GET", "/r", c.reply);
    std::vector<int> heads;
    size_t bytes = 0;
    Error err = HttpClient({.timeout = 1s}).Stream(
        Context::Background(), {.url = site_.url("/r")},
        [&](const HttpResponseHead& head) {
          heads.push_back(head.status);
          EXPECT_EQ(head.url, site_.url("/r"));
          return Error();
        },
        [&](std::string_view piece) {
          bytes += piece.size();
          return Error();
        });
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Text().starts_with("Get \"" + site_.url("/r") + "\": ")) << err.Text();
    EXPECT_NE(err.Text().find(c.wantTail), std::string::npos) << err.Text();
    // In every case the head came exactly once with the reply's status, although the transfer then
    // failed.
    EXPECT_EQ(heads, std::vector<int>{c.reply.status});
    EXPECT_EQ(bytes, 0u);
  }
  // Only the final response's head: a redirect's is not handed over.
  site_.Serve("GET", "/to-cut", redirectThenCut);
  site_.Queue("GET", "/cut", cut(200));
  std::vector<int> heads;
  Error err = HttpClient().Stream(Context::Background(), {.url = site_.url("/to-cut")},
                                  [&](const HttpResponseHead& head) {
                                    heads.push_back(head.status);
                                    EXPECT_EQ(head.url, site_.url("/cut"));
                                    return Error();
                                  },
                                  nullptr);
  EXPECT_TRUE(err);
  EXPECT_EQ(heads, std::vector<int>{200});
  // A head refused by its callback ends the transfer with that error.
  const Error refused = Error::Sentinel("not this one");
  site_.Queue("GET", "/r", cut(404));
  err = HttpClient().Stream(Context::Background(), {.url = site_.url("/r")},
                            [&](const HttpResponseHead&) { return refused; }, nullptr);
  EXPECT_TRUE(err.Is(refused)) << err.Text();
}

// Without a Content-Length, the body runs until the server closes the connection, and
// contentLength is -1.
TEST_F(HttpClientTest, ABodyWithoutLengthEndsWithTheConnection) {
  Reply open = Reply::Text("until close");
  open.undeclaredLength = true;
  site_.Serve("GET", "/open", open);
  auto resp = HttpClient().Do(Context::Background(), {.url = site_.url("/open")});
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->body, "until close");
  EXPECT_EQ(resp->contentLength, -1);
}

TEST_F(HttpClientTest, UnreachableSite) {
  std::string url;
  {
    FakeSite gone;
    url = gone.url("/x");
  }
  auto resp = HttpClient().Do(Context::Background(), {.method = "POST", .url = url});
  ASSERT_FALSE(resp);
  // For POST the error prefix reads "Post".
  EXPECT_TRUE(resp.error().Text().starts_with("Post \"" + url + "\": ")) << resp.error().Text();
}

// The reply is delayed 30 s and the cancel comes after 200 ms; taking under 10 s shows that
// cancelling stops the wait itself.
TEST_F(HttpClientTest, CancellationStopsAWaitingRequestAtOnce) {
  Reply slow = Reply::Text("late");
  slow.delay = 30s;
  site_.Serve("GET", "/slow", slow);
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto resp = HttpClient().Do(ctx, {.url = site_.url("/slow")});
  auto took = std::chrono::steady_clock::now() - start;
  // The thread is joined before the checks, so ctx and the thread's work are finished by then.
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(core::ErrCanceled));
  EXPECT_EQ(resp.error().Text(), "Get \"" + site_.url("/slow") + "\": context canceled");
  EXPECT_LT(took, 10s);
}

// A context that is already cancelled fails the request before anything reaches the site.
TEST_F(HttpClientTest, AnEndedContextSendsNothing) {
  auto ctx = Context::WithCancel(Context::Background());
  ctx.Cancel();
  auto resp = HttpClient().Do(ctx, {.url = site_.url("/x")});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(core::ErrCanceled));
  EXPECT_EQ(site_.Received().size(), 0u);
}

TEST_F(HttpClientTest, TheContextDeadlineBoundsTheTransfer) {
  Reply slow = Reply::Text(std::string(1000, 's'));
  slow.pieceSize = 10;
  // 1,000 bytes in 10-byte pieces 100 ms apart take about ten seconds, far past the context's 500
  // ms.
  slow.pieceDelay = 100ms;  // ten seconds in all
  site_.Serve("GET", "/slow", slow);
  auto ctx = Context::WithTimeout(Context::Background(), 500ms);
  // The context deadline (500 ms) ends the transfer long before the client timeout (60 s), and the
  // error is ErrDeadlineExceeded.
  auto resp = HttpClient({.timeout = 60s}).Do(ctx, {.url = site_.url("/slow")});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(core::ErrDeadlineExceeded)) << resp.error().Text();
}

TEST_F(HttpClientTest, TheClientTimeoutCoversTheWholeBody) {
  Reply slow = Reply::Text(std::string(1000, 's'));
  slow.pieceSize = 10;
  slow.pieceDelay = 100ms;
  site_.Serve("GET", "/slow", slow);
  // Here the client's own 500 ms timeout fires during the body. Its error is not
  // ErrDeadlineExceeded, which sets it apart from a context deadline.
  auto resp = HttpClient({.timeout = 500ms}).Do(Context::Background(), {.url = site_.url("/slow")});
  ASSERT_FALSE(resp);
  EXPECT_FALSE(resp.error().Is(core::ErrDeadlineExceeded));
  EXPECT_NE(resp.error().Text().find("timed out"), std::string::npos) << resp.error().Text();
}

TEST_F(HttpClientTest, HeaderTimeout) {
  Reply late = Reply::Text("late");
  late.delay = 30s;
  site_.Serve("GET", "/late", late);
  Reply prompt = Reply::Text(std::string(300, 'p'));
  prompt.pieceSize = 100;
  prompt.pieceDelay = 300ms;  // the head is prompt, the body slower than the limit
  site_.Serve("GET", "/prompt", prompt);
  // headerTimeout bounds only the wait for the head. /late's head takes 30 s and fails. /prompt's
  // three pieces take about 900 ms, more than 400 ms, yet it succeeds.
  HttpClient client({.headerTimeout = 400ms});

  auto resp = client.Do(Context::Background(), {.url = site_.url("/late")});
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Text(), "Get \"" + site_.url("/late") + "\": timeout awaiting response headers");

  resp = client.Do(Context::Background(), {.url = site_.url("/prompt")});
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->body.size(), 300u);
}

TEST_F(HttpClientTest, ProxyFromTheEnvironmentAndTheDirectSwitch) {
  FakeSite proxy;
  proxy.Serve("GET", "/via", Reply::Text("from the proxy"));
  site_.Serve("GET", "/via", Reply::Text("from the site"));
  // This sits inside the fixture's blank http_proxy and is undone first when the test ends.
  ScopedEnv env("http_proxy", proxy.origin());

  // An address only the proxy can answer for.
  auto resp = HttpClient().Do(Context::Background(), {.url = "http://morrow-site.invalid/via"});
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->body, "from the proxy");
  auto got = proxy.Received("/via");
  ASSERT_EQ(got.size(), 1u);
  // Through a proxy, the request line carries the full URL and the Host header names the site, not
  // the proxy.
  EXPECT_EQ(got[0].target, "http://morrow-site.invalid/via");
  EXPECT_EQ(got[0].Header("Host"), "morrow-site.invalid");

  // The direct switch ignores the proxy.
  proxy.ClearReceived();
  // With direct set, the client ignores http_proxy and connects to the site itself.
  resp = HttpClient({.direct = true}).Do(Context::Background(), {.url = site_.url("/via")});
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->body, "from the site");
  EXPECT_EQ(proxy.Received().size(), 0u);

  // no_proxy names hosts that bypass it.
  ScopedEnv bypass("no_proxy", "127.0.0.1");
  resp = HttpClient().Do(Context::Background(), {.url = site_.url("/via")});
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->body, "from the site");
  EXPECT_EQ(proxy.Received().size(), 0u);
}

// The redirect goes to another port, a different origin, so the Authorization header must not
// follow it there.
TEST_F(HttpClientTest, AuthorizationStaysWithItsHost) {
  FakeSite other;
  other.Serve("GET", "/landing", Reply::Text("elsewhere"));
  site_.Serve("GET", "/away", Reply::Redirect(other.url("/landing")));
  HttpRequest req{.url = site_.url("/away")};
  req.headers.Add("Authorization", "Bearer secret");
  auto resp = HttpClient().Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->body, "elsewhere");
  ASSERT_EQ(other.Received().size(), 1u);
  EXPECT_FALSE(other.Received()[0].HasHeader("Authorization"));
}

// Each reply is delayed 200 ms, and one client is shared by eight threads; every request must come
// back with "ok".
TEST_F(HttpClientTest, ConcurrentRequests) {
  Reply r = Reply::Text("ok");
  r.delay = 200ms;
  site_.Serve("GET", "/c", r);
  HttpClient client;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      auto resp = client.Do(Context::Background(), {.url = site_.url("/c")});
      if (resp && resp->body == "ok") ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 8);
}

}  // namespace
}  // namespace morrow::companion
