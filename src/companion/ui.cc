/*
 * Serves the launcher's local web page and its JSON API. routes maps paths to UI methods, wrapping
 * API methods in a check of the Host field and the X-Companion-Key header; serve hands them to a
 * PageServer with the quit context. Handlers act through cfg, auth, game and updater, and answer
 * with state(), one JSON snapshot of what the page shows. Slow work runs on tasks_, under the
 * life_ context, which is cancelled when the UI is destroyed.
 */
#include "companion/ui.h"

#include <openssl/crypto.h>

#include <chrono>
#include <thread>

#include <boost/beast/http/field.hpp>
#include <fmt/format.h>

#include "build_config.h"
#include "companion/browser.h"
#include "companion/client_paths.h"
#include "companion/content.h"
#include "companion/launch.h"
#include "companion/web_files.h"
#include "core/text.h"
#include "platform/platform.h"

namespace morrow::companion {
namespace {

using http::status;

// Equal texts, compared in time that does not depend on where they differ;
// texts of different lengths never match.
bool sameSecret(std::string_view a, std::string_view b) {
  // Lengths are compared first, in ordinary time; CRYPTO_memcmp then reads every byte whatever the
  // contents.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A request names the host exactly when it has one Host field equal to it.
bool namesHost(const PageRequest& req, std::string_view host) {
  auto [first, last] = req.msg.equal_range(http::field::host);
  if (first == last || std::next(first) != last) return false;
  auto v = first->value();
  return std::string_view(v.data(), v.size()) == host;
}

PageResponse failed(const core::Error& err) {
  return writeJSON(status::bad_request, jsonObject({{"message", err.Text()}}));
}

PageResponse htmlReply(std::string body) {
  // 11 is HTTP/1.1; no-store keeps the page, which carries the key, out of caches.
  PageResponse res{status::ok, 11};
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.set("Content-Security-Policy", kContentSecurityPolicy);
  res.body() = std::move(body);
  return res;
}

// The page the browser shows after the site sent it back here.
std::string callbackPage(std::string_view message) {
  // fmt needs the script's braces doubled; the message is HTML-escaped, and the script closes the
  // tab after four seconds only when another window opened it.
  return fmt::format(R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Morrow Companion</title>
<link rel="stylesheet" href="/static/companion.css">
</head>
<body>
<main class="shell narrow">
<img class="logo" src="/static/logo.png" alt="Morrow">
<div class="card">
<h1>Morrow Companion</h1>
<p>{}</p>
</div>
</main>
<script>setTimeout(function () {{ if (window.opener) window.close(); }}, 4000);</script>
</body>
</html>
)",
                     core::EscapeHTML(message));
}

}  // namespace

core::Result<std::unique_ptr<UI>> newUI(UI::Wiring w) {
  const WebFile* index = findWebFile("index.html");
  // A missing or unparsable index.html fails UI creation, so a bad embedded page shows up at start
  // rather than on the first request.
  if (!index) return core::Fail(core::Error::New("template: the page index.html is missing"));
  auto page = PageTemplate::Parse(index->bytes);
  if (!page) return core::Fail(page.error());
  return std::unique_ptr<UI>(new UI(std::move(w), std::move(*page)));
}

UI::UI(Wiring w, PageTemplate page)
    : cfg(std::move(w.cfg)),
      auth(w.auth),
      game(std::move(w.game)),
      updater(w.updater),
      log(w.log),
      key(std::move(w.key)),
      host(std::move(w.host)),
      quit(std::move(w.quit)),
      noBrowser(w.noBrowser),
      limits_(w.limits),
      pageTemplate(std::move(page)) {}

UI::~UI() {
  life_.Cancel();
  // The server's handlers first (they may start tasks), then the tasks.
  server_.reset();
}

void UI::setClosing(std::function<bool()> fn) {
  std::lock_guard lock(mu_);
  closing = std::move(fn);
}

void UI::setFlash(std::string message) {
  std::lock_guard lock(mu_);
  flash = std::move(message);
}

std::string UI::takeFlash() {
  std::lock_guard lock(mu_);
  return std::exchange(flash, {});
}

void UI::stop() {
  std::call_once(quitOnce, [this] { quit.Cancel(); });
}

Router UI::routes() {
  using Handler = PageResponse (UI::*)(const PageRequest&);
  auto unkeyed = [this](Handler fn) {
    return [this, fn](const PageRequest& r) { return (this->*fn)(r); };
  };
  // The key check of the API: a refused request does nothing at all.
  auto keyed = [this](Handler fn) {
    return [this, fn](const PageRequest& r) {
      if (!authorized(r)) return textReply(status::forbidden, std::string(kForbidden));
      return (this->*fn)(r);
    };
  };
  Router r;
  // Static files, the page and the callback skip the key check: the page checks k itself, and the
  // callback is reached by the browser returning from the site.
  r.handle("GET", "/static/", unkeyed(&UI::staticFile));
  r.handle("GET", "/{$}", unkeyed(&UI::page));
  r.handle("GET", "/api/state", keyed(&UI::stateReply));
  r.handle("POST", "/api/signin", keyed(&UI::signIn));
  // The handlers here that can wait (sign-in completion, content removal and game start) are
  // marked Runs::onOwnThread.
  r.handle("GET", "/callback", unkeyed(&UI::callback), Runs::onOwnThread);
  r.handle("POST", "/api/client", keyed(&UI::client));
  r.handle("POST", "/api/launch", keyed(&UI::launch));
  r.handle("POST", "/api/content/check", keyed(&UI::contentCheck));
  r.handle("POST", "/api/content/remove", keyed(&UI::contentRemove), Runs::onOwnThread);
  r.handle("POST", "/api/play", keyed(&UI::play), Runs::onOwnThread);
  r.handle("POST", "/api/signout", keyed(&UI::signOut));
  r.handle("POST", "/api/quit", keyed(&UI::quitNow));
  return r;
}

void UI::serve(boost::asio::ip::tcp::acceptor listener) {
  server_ = std::make_unique<PageServer>(std::move(listener), routes(), limits_, log);
  server_->serve(quit);
}

bool UI::authorized(const PageRequest& req) const {
  // An API call needs both the exact Host and the key in the X-Companion-Key header.
  return namesHost(req, host) && sameSecret(req.header("X-Companion-Key"), key);
}

// ---- State ----

core::OrderedJson UI::launchState(const ConfigRecord& c) const {
  std::map<std::string, core::OrderedJson> m = {
      {"launchOptions", c.LaunchOptions},
      {"protonPath", c.ProtonPath},
      {"runner", c.Runner},
      {"winePrefix", c.WinePrefix},
  };
  // plan and error are reported only on Linux; when the client path does not resolve, both stay
  // empty.
  if (platform::platformName() == "linux") {
    // How Play would start the client, from the launch planner: its
    // description, or why there is no plan.
    std::string plan;
    std::string error;
    if (auto exe = resolveClient(c.ClientPath)) {
      auto planned = planLaunch(c, *exe, {});
      if (planned) {
        plan = planned->via;
      } else {
        error = planned.error().Text();
      }
    }
    m["plan"] = plan;
    m["error"] = error;
  }
  return jsonObject(m);
}

core::OrderedJson UI::state() {
  // One snapshot feeds every field, so the reply never mixes two versions of the settings.
  const ConfigRecord c = cfg->snapshot();
  auto exe = resolveClient(c.ClientPath);
  const Game::State run = game->Running();
  bool closeAfterGame = false;
  {
    std::function<bool()> hook;
    {
      std::lock_guard lock(mu_);
      hook = closing;
    }
    if (hook) closeAfterGame = hook();
  }
  // Keys are listed alphabetically. flash is consumed by this call, and signedIn is true whenever
  // a refresh token is stored.
  return jsonObject({
      {"account", c.AccountName},
      {"busy", game->Busy()},
      {"clientFound", bool(exe)},
      {"clientNote", exe ? clientBuildNote(*exe) : exe.error().Text()},
      {"clientPath", c.ClientPath},
      {"closeAfterGame", closeAfterGame},
      {"downloadPage", std::string(siteOrigin(c.Site)) + "/download/"},
      {"flash", takeFlash()},
      {"launch", launchState(c)},
      {"platform", platform::platformName()},
      {"playing", run.running},
      {"realm", c.Realm},
      {"signedIn", !cfg->refreshToken().empty()},
      {"site", c.Site},
      {"status", run.status},
      {"updateAvailable", updater.UpdateAvailable()},
      {"updates", updater.Status()},
      {"version", build::version},
  });
}

// ---- Handlers ----

PageResponse UI::staticFile(const PageRequest& req) {
  // The router matched the /static/ prefix, so "/static/logo.png" looks up "logo.png" among the
  // embedded files.
  const WebFile* file = findWebFile(std::string_view(req.path).substr(std::string_view("/static/").size()));
  if (!file) return textReply(status::not_found, "404 page not found\n");
  PageResponse res{status::ok, 11};
  res.set(http::field::content_type, file->contentType);
  res.set("X-Content-Type-Options", "nosniff");
  res.body().assign(file->bytes);
  return res;
}

PageResponse UI::page(const PageRequest& req) {
  // The page takes the key from the k query of the address pageAddress builds; a wrong Host or key
  // gets 403 with kOpenFromShortcut.
  if (!namesHost(req, host) || !sameSecret(req.query("k"), key)) {
    return textReply(status::forbidden, std::string(kOpenFromShortcut));
  }
  // Key is the only value given; any other field in index.html renders empty.
  return htmlReply(pageTemplate.Execute({{"Key", key}}));
}

PageResponse UI::stateReply(const PageRequest&) { return writeJSON(status::ok, state()); }

PageResponse UI::signIn(const PageRequest&) {
  // The callback address uses this listener's host, so the site sends the browser back to this
  // server.
  const std::string link = auth.BeginSignIn("http://" + host + "/callback");
  if (!noBrowser) openBrowser(link);
  return writeJSON(status::ok, jsonObject({{"opened", !noBrowser}, {"url", link}}));
}

PageResponse UI::callback(const PageRequest& req) {
  std::string message;
  if (std::string error = req.query("error"); !error.empty()) {
    // Nothing is asked of the site: the sign-in it refused stays pending
    // until it ages out.
    message = "Sign-in was cancelled: " + error;
  } else if (auto err = auth.FinishSignIn(life_, req.query("code"), req.query("state"))) {
    // FinishSignIn is given life_, the context cancelled when the UI is destroyed.
    log.Warn("sign-in failed", {{"err", err}});
    message = "Sign-in failed: " + err.Text();
  } else {
    log.Info("signed in", {{"account", cfg->snapshot().AccountName}});
    message = "You are signed in. You can close this tab and return to the companion.";
  }
  // The flash carries the result to the launcher tab through its next state reply, as well as to
  // this tab.
  setFlash(message);
  return htmlReply(callbackPage(message));
}

PageResponse UI::client(const PageRequest& req) {
  const std::string path = jsonText(req.jsonBody(), "path");
  // The path is checked before it is stored; a path that does not resolve is refused with its
  // error and changes nothing.
  if (auto exe = resolveClient(path); !exe) return failed(exe.error());
  // A failed save leaves the change in memory for this run.
  (void)cfg->change([&](ConfigRecord& r) { r.ClientPath = nativePath(path); });
  if (!game->Busy()) checkContent();
  return writeJSON(status::ok, state());
}

PageResponse UI::launch(const PageRequest& req) {
  const core::Json body = req.jsonBody();
  const std::string runner = jsonText(body, "runner");
  if (runner != "" && runner != "umu" && runner != "wine" && runner != "proton") {
    return failed(core::Error::New("unknown runner " + runner));
  }
  const std::string options = jsonText(body, "launchOptions");
  // The options are only checked to split as a command line; they are stored as text, trimmed of
  // surrounding space.
  if (auto words = splitCommandLine(options); !words) return failed(words.error());
  (void)cfg->change([&](ConfigRecord& r) {
    r.Runner = runner;
    r.ProtonPath = nativePath(jsonText(body, "protonPath"));
    r.WinePrefix = nativePath(jsonText(body, "winePrefix"));
    r.LaunchOptions = std::string(core::TrimSpace(options));
  });
  return writeJSON(status::ok, state());
}

PageResponse UI::contentCheck(const PageRequest&) {
  if (game->Busy()) return failed(errBusy);
  checkContent();
  return writeJSON(status::ok, state());
}

void UI::checkContent() {
  tasks_.start([this] {
    // A failed refresh is reported through the content progress as state error. The companion
    // offer and content install run only after a successful refresh.
    auto m = updater.Refresh(life_);
    if (!m) {
      updater.setContent({.State = "error", .Message = m.error().Text()});
      return;
    }
    updater.offerCompanion(*m);
    // Its failures end in the content progress, which the page shows.
    (void)updater.EnsureContent(life_, *m);
  });
}

PageResponse UI::contentRemove(const PageRequest&) {
  if (auto err = updater.RemoveContent()) return failed(err);
  return writeJSON(status::ok, state());
}

PageResponse UI::play(const PageRequest&) {
  if (auto err = game->Start(*cfg, auth, log)) return failed(err);
  return writeJSON(status::ok, state());
}

PageResponse UI::signOut(const PageRequest&) {
  auth.SignOut();
  return writeJSON(status::ok, state());
}

PageResponse UI::quitNow(const PageRequest&) {
  // The reply goes out first; the server stops a moment later.
  tasks_.start([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop();
  });
  return writeJSON(status::ok, jsonObject({{"ok", true}}));
}

}  // namespace morrow::companion
