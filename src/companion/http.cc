#include "companion/http.h"

#include <curl/curl.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "build_config.h"
#include "core/text.h"

namespace morrow::companion {

namespace {

using Clock = std::chrono::steady_clock;

void globalInit() {
  // curl_global_init is not thread-safe; every client passes through here
  // before its first transfer.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Go-style operation names ("Get", "Post") for error texts, so a failure
// reads `Post "https://site/api/...": <what went wrong>`.
std::string opName(std::string_view method) {
  std::string op;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    op += i == 0 ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                 : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return op;
}

bool validHeaderText(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

int64_t parseLength(std::string_view v) {
  v = core::TrimSpace(v);
  if (v.empty() || v.size() > 18) return -1;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One exchange: the state that curl's callbacks share with the loop.
struct Transfer {
  CURL* easy = nullptr;
  const HttpRequest* req = nullptr;
  const HttpClient::HeadFn* onHead = nullptr;
  const HttpClient::BodyFn* onBody = nullptr;
  int maxRedirects = 0;

  HttpHeaders headers;  // of the response being received
  bool headDelivered = false;
  int64_t taken = 0;       // body bytes handed to onBody
  bool overflow = false;   // the body went past bodyLimit: stop quietly
  Error callbackErr;       // an error from onHead or onBody

  // For the header time limit: waiting for a head since headWaitStart.
  bool awaitingHead = true;
  Clock::time_point headWaitStart = Clock::now();

  char errbuf[CURL_ERROR_SIZE] = {0};  // curl's text for a failure

  HttpResponseHead Head() const {
    HttpResponseHead head;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    head.status = static_cast<int>(status);
    head.headers = headers;
    head.contentLength =
        headers.Has("Content-Length") ? parseLength(headers.Get("Content-Length")) : -1;
    char* url = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) head.url = url;
    return head;
  }

  Error DeliverHead() {
    headDelivered = true;
    if (onHead && *onHead) return (*onHead)(Head());
    return {};
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new response (a redirect's target, or the one after a 1xx).
      t->headers.fields.clear();
      return len;
    }
    if (line.empty()) {
      // The end of a head (or of a body's trailers, once the head is out).
      if (t->headDelivered) return len;
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      if (status < 200) return len;
      // curl ignores an empty Location, as it does any with redirects off.
      if (t->maxRedirects > 0 && isFollowedRedirect(status) && !t->headers.Get("Location").empty()) {
        // curl goes on to the next address (or fails past the last
        // redirect allowed); the next head gets a fresh wait.
        t->headWaitStart = Clock::now();
        return len;
      }
      // The final response's head is whole: it is handed over now, so a
      // body that then breaks off or stalls is told apart from no reply.
      t->awaitingHead = false;
      if (auto err = t->DeliverHead()) {
        t->callbackErr = std::move(err);
        return 0;  // ends the transfer
      }
      return len;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;  // a folded or odd line
    t->headers.Add(std::string(line.substr(0, colon)),
                   std::string(core::TrimSpace(line.substr(colon + 1))));
    return len;
  }

  static size_t OnWrite(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    size_t take = len;
    if (t->req->bodyLimit >= 0) {
      auto room = static_cast<uint64_t>(t->req->bodyLimit - t->taken);
      if (len > room) {
        take = static_cast<size_t>(room);
        t->overflow = true;
      }
    }
    if (take > 0 && t->onBody && *t->onBody) {
      if (auto err = (*t->onBody)(std::string_view(data, take))) {
        t->callbackErr = std::move(err);
        return CURL_WRITEFUNC_ERROR;
      }
    }
    t->taken += static_cast<int64_t>(take);
    return t->overflow ? CURL_WRITEFUNC_ERROR : len;
  }
};

// The error of one exchange: `Post "https://site/api/...": <detail>`.
Error failure(const HttpRequest& req, std::string_view detail) {
  return core::Error::New(
      fmt::format("{} {}: {}", opName(req.method), core::Quote(req.url), detail));
}

// The same for an exchange that ctx ended, keeping ctx's error as the cause.
Error ended(const HttpRequest& req, const Error& why) {
  return core::Errorf("{} {}: {}", opName(req.method), core::Quote(req.url), why);
}

// What bounds one transfer: the tighter of the client's own limit and what
// is left of ctx's deadline; which one it was decides the error text.
struct TimeLimit {
  long ms = 0;                 // 0: no limit
  bool deadlineBinds = false;  // ctx's deadline is the tighter one
};

// ErrDeadlineExceeded when ctx's deadline has already passed.
Result<TimeLimit> timeLimit(const HttpClient::Options& options, const Context& ctx) {
  TimeLimit limit{.ms = static_cast<long>(options.timeout.count())};
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0) return core::Fail(core::ErrDeadlineExceeded);
    if (limit.ms == 0 || left < limit.ms) {
      limit.ms = static_cast<long>(left);
      limit.deadlineBinds = true;
    }
  }
  return limit;
}

using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// The request's header lines as curl takes them, or the exchange's error
// for a field that cannot be sent.
Result<HeaderList> headerLines(const HttpRequest& req) {
  HeaderList headerList;
  auto addHeader = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headerList.get(), line.c_str());
    if (next) {
      (void)headerList.release();
      headerList.reset(next);
    }
    return next != nullptr;
  };
  // No "Expect: 100-continue" pause before larger bodies, and none of
  // curl's defaults that nobody asked for ("Accept: */*", and a form type
  // for a POST body).
  addHeader("Expect:");
  for (const char* name : {"Accept", "Content-Type"}) {
    if (!req.headers.Has(name)) addHeader(std::string(name) + ":");
  }
  for (const auto& [name, value] : req.headers.fields) {
    if (name.empty() || name.find(':') != std::string::npos || !validHeaderText(name) ||
        !validHeaderText(value))
      return core::Fail(failure(req, fmt::format("invalid header field {}", core::Quote(name))));
    // "Name;" is curl's way of sending a header with an empty value.
    if (!addHeader(value.empty() ? name + ";" : name + ": " + value))
      return core::Fail(failure(req, "out of memory"));
  }
  return headerList;
}

// Sets up t.easy for t.req: address, protocols, headers, limits, method and
// body, and the callbacks that feed `t`.
void configure(const HttpClient::Options& options, const TimeLimit& limit, curl_slist* headers,
               Transfer& t) {
  CURL* e = t.easy;
  const HttpRequest& req = *t.req;
  const std::string userAgent = HttpClient::UserAgent();  // curl keeps a copy
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_USERAGENT, userAgent.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, t.maxRedirects > 0 ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(t.maxRedirects));
  // Windows builds read the system store; elsewhere curl's default bundle is
  // the system's.
  curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (options.direct) curl_easy_setopt(e, CURLOPT_PROXY, "");
  if (limit.ms > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, limit.ms);
  if (options.connectTimeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connectTimeout.count()));
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.method == "POST" || !req.body.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    }
  }
}

// How the transfer loop ended.
struct Outcome {
  bool finished = false;  // curl reported the transfer done, with `result`
  CURLcode result = CURLE_OK;
  bool cancelled = false;     // ctx ended
  bool headTimedOut = false;  // the head did not arrive within headerTimeout
};

// How long the loop may sleep in one poll: a second, or less while a head
// is awaited; -1 when the head is already late.
int pollWait(const HttpClient::Options& options, const Transfer& t) {
  int waitMs = 1000;
  if (options.headerTimeout.count() > 0 && t.awaitingHead) {
    auto waited = Clock::now() - t.headWaitStart;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(options.headerTimeout - waited)
            .count();
    if (left <= 0) return -1;
    waitMs = static_cast<int>(std::min<int64_t>(waitMs, left));
  }
  return waitMs;
}

// Drives the transfer (already added to `m`) until it ends, ctx ends or the
// head is late, then takes it out of `m` again. An error only when curl's
// loop itself fails.
Result<Outcome> perform(const HttpClient::Options& options, const Context& ctx, CURLM* m,
                        Transfer& t) {
  Outcome out;
  // Cancellation: ending ctx wakes the poll below at once.
  std::atomic<bool> cancelled{false};
  {
    core::ScopedOnDone watch(ctx, [&cancelled, m] {
      cancelled = true;
      curl_multi_wakeup(m);
    });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(m, t.easy);
        return core::Fail(failure(*t.req, curl_multi_strerror(mc)));
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
          if (msg->msg == CURLMSG_DONE) {
            out.result = msg->data.result;
            out.finished = true;
          }
        }
        break;
      }
      if (cancelled) break;
      const int waitMs = pollWait(options, t);
      if (waitMs < 0) {
        out.headTimedOut = true;
        break;
      }
      curl_multi_poll(m, nullptr, 0, waitMs, nullptr);
    }
  }
  curl_multi_remove_handle(m, t.easy);
  out.cancelled = cancelled;
  return out;
}

// curl's text for a failed transfer, as a lowercase clause.
std::string curlErrorText(CURLcode result, const char* errbuf) {
  std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(result);
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
  return core::LowerFirst(std::move(detail));
}

// The exchange's result once the loop has ended: none for a complete
// response (or one cut at bodyLimit, which sets *truncated), else what
// ended it.
Error settle(const Context& ctx, const TimeLimit& limit, const Outcome& out, Transfer& t,
             bool* truncated) {
  const HttpRequest& req = *t.req;
  if (out.finished && out.result == CURLE_OK) {
    if (!t.headDelivered) {
      if (auto err = t.DeliverHead()) return err;
    }
    return {};
  }
  if (t.callbackErr) return t.callbackErr;
  if (out.finished && t.overflow && out.result == CURLE_WRITE_ERROR) {
    if (truncated) *truncated = true;
    return {};
  }
  if (out.cancelled || ctx.Done()) return ended(req, ctx.Err() ? ctx.Err() : core::ErrCanceled);
  if (out.headTimedOut) return failure(req, "timeout awaiting response headers");
  if (out.result == CURLE_OPERATION_TIMEDOUT && limit.deadlineBinds) {
    return ended(req, core::ErrDeadlineExceeded);
  }
  return failure(req, curlErrorText(out.result, t.errbuf));
}

}  // namespace

std::string_view HttpHeaders::Get(std::string_view name) const {
  for (const auto& [k, v] : fields)
    if (core::EqualFold(k, name)) return v;
  return {};
}

bool HttpHeaders::Has(std::string_view name) const {
  for (const auto& [k, v] : fields)
    if (core::EqualFold(k, name)) return true;
  return false;
}

HttpClient::HttpClient() : HttpClient(Options{}) {}

HttpClient::HttpClient(Options options) : options_(options) { globalInit(); }

std::string HttpClient::UserAgent() {
  return "MorrowCompanion/" + std::string(build::version);
}

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& req) const {
  HttpResponse resp;
  HeadFn onHead = [&](const HttpResponseHead& head) {
    static_cast<HttpResponseHead&>(resp) = head;
    return Error();
  };
  BodyFn onBody = [&](std::string_view piece) {
    resp.body.append(piece);
    return Error();
  };
  if (auto err = run(ctx, req, onHead, onBody, &resp.truncated)) return core::Fail(err);
  return resp;
}

Error HttpClient::Stream(const Context& ctx, const HttpRequest& req, const HeadFn& onHead,
                         const BodyFn& onBody) const {
  return run(ctx, req, onHead, onBody, nullptr);
}

Error HttpClient::run(const Context& ctx, const HttpRequest& req, const HeadFn& onHead,
                      const BodyFn& onBody, bool* truncated) const {
  if (ctx.Done()) return ended(req, ctx.Err());
  auto limit = timeLimit(options_, ctx);
  if (!limit) return ended(req, limit.error());
  auto headers = headerLines(req);
  if (!headers) return headers.error();

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return failure(req, "out of memory");
  Transfer t;
  t.easy = easy.get();
  t.req = &req;
  t.onHead = &onHead;
  t.onBody = &onBody;
  t.maxRedirects = req.followRedirects ? options_.maxRedirects : 0;
  configure(options_, *limit, headers->get(), t);
  if (curl_multi_add_handle(multi.get(), t.easy) != CURLM_OK) return failure(req, "out of memory");

  auto out = perform(options_, ctx, multi.get(), t);
  if (!out) return out.error();
  return settle(ctx, *limit, *out, t, truncated);
}

}  // namespace morrow::companion
