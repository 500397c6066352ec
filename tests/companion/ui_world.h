// A companion wired as start-up wires it, serving its page on 127.0.0.1:
// the page server's API tests and the server the Chromium page tests drive
// both run in one.
//
// The world holds the fake account site (sign-in endpoints, and the signed
// update manifest with a real content patch), a game folder with the
// stand-in client and the stock content file, the test login service, and
// the real Auth, Game, Updater and UI over them.
//
//   UiWorld w;                      // serving; not signed in; manifest published
//   auto state = w.Get("/api/state");
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "companion/auth.h"
#include "companion/config.h"
#include "companion/content_world.h"
#include "companion/game.h"
#include "companion/http.h"
#include "companion/page_listener.h"
#include "companion/ui.h"
#include "companion/updater.h"
#include "core/log.h"
#include "support/fake_downloads.h"
#include "support/fake_site.h"
#include "support/scoped_env.h"
#include "support/standin.h"
#include "support/temp_dir.h"

namespace morrow::testsupport {

class UiWorld {
 public:
  static constexpr std::string_view kKey = "00112233445566778899aabbccddeeff0011223344556677";

  struct Options {
    bool noBrowser = true;
    companion::PageServerLimits limits{};
    // The release the manifest offers; above "2.0.1" the page shows an update.
    std::string latestCompanion = "2.0.1";
  };

  UiWorld() : UiWorld(Options{}) {}
  explicit UiWorld(Options o) : build(MakeBuild(64 * 1024, 7)), options(std::move(o)) {
    // The game: the stand-in client, lingering until Release(), and the
    // stock content file the patch applies to.
    InstallClient();
    gameDir.Write(std::string(kContentDir) + "/" + std::string(kStockName), build.base);
    downloads.ServeFile(std::string(kPatchPath), build.patch);
    Publish(options.latestCompanion);

    companion::ConfigRecord rec;
    rec.Site = site.origin();
    rec.Login = login.address();
    rec.LoginPlaintext = true;
    rec.Realm = "morrow";
    rec.InstallationID = "0123456789abcdef0123456789abcdef";
    rec.ClientPath = gameDir.path();
    cfg = std::make_shared<companion::Config>(configDir / "config.json", rec);
    log.AddSink([this](std::string_view line) {
      std::lock_guard lock(logMu);
      logText += line;
    });

    auth = std::make_unique<companion::Auth>(cfg, companion::Auth::Options{});
    companion::UpdaterOptions uo;
    uo.key = downloads.key().publicKey();
    uo.version = "2.0.1";
    uo.timing = FastTiming();
    auto u = companion::newUpdater(cfg, log, uo);
    if (!u) throw std::runtime_error(u.error().Text());
    updater = std::move(*u);
    game = companion::newGame();
    updater->setBusy([g = game] { return g->Busy(); });
    game->setPrepare([this](const core::Context& ctx) {
      if (prepareHook) prepareHook();
      return updater->Prepare(ctx);
    });

    auto listener = companion::listenPage(io, 0);
    if (!listener) throw std::runtime_error(listener.error().Text());
    host = companion::listenerHost(*listener);
    port = static_cast<uint16_t>(listener->local_endpoint().port());
    quit = core::Context::WithCancel(core::Context::Background());
    auto made = companion::newUI({.cfg = cfg,
                                  .auth = *auth,
                                  .game = game,
                                  .updater = *updater,
                                  .log = log,
                                  .key = std::string(kKey),
                                  .host = host,
                                  .quit = quit,
                                  .noBrowser = options.noBrowser,
                                  .limits = options.limits});
    if (!made) throw std::runtime_error(made.error().Text());
    ui = std::move(*made);
    serving = std::thread([this, l = std::make_shared<boost::asio::ip::tcp::acceptor>(
                                     std::move(*listener))]() mutable {
      ui->serve(std::move(*l));
    });
  }

  ~UiWorld() {
    ui->stop();
    serving.join();
    Release();
    // The game's waiter holds it until the client's exit is handled.
    Eventually([this] { return !game->Busy(); }, std::chrono::seconds(30));
    ui.reset();
  }

  UiWorld(const UiWorld&) = delete;
  UiWorld& operator=(const UiWorld&) = delete;

  // Publishes a signed manifest whose companion release is `latest`.
  void Publish(const std::string& latest) {
    updates::Manifest m = ContentManifest(build);
    m.Companion = {latest, "https://example.test/companion.exe", std::string(64, 'a'), 1000};
    m.CompanionLinux = updates::Companion{latest, "https://example.test/companion", std::string(64, 'b'), 1000};
    auto doc = m.Marshal();
    if (!doc) throw std::runtime_error(doc.error().Text());
    downloads.Publish(*doc);
    manifest = m;
  }

  // (Re)installs the stand-in client; it lingers until Release().
  void InstallClient() {
    gameDir.Write("release", "");
    std::remove((gameDir / "release").c_str());
    installStandinClient(gameDir, {{"report", gameDir / "report"}, {"linger", gameDir / "release"}});
  }
  void Release() { gameDir.Write("release", ""); }
  // Lets the next start of the client linger again.
  void Hold() { std::remove((gameDir / "release").c_str()); }

  // Signs in through the page server, as a browser would: the sign-in
  // address, the site's redirect, then the callback.
  std::string SignIn() {
    companion::HttpRequest req;
    req.method = "POST";
    req.url = base() + "/api/signin";
    req.headers.Add("X-Companion-Key", std::string(kKey));
    auto begun = client().Do(core::Context::Background(), req);
    if (!begun || begun->status != 200) throw std::runtime_error("signin failed");
    companion::HttpRequest callback;
    callback.url = Authorize(nlohmann::json::parse(begun->body)["url"]);
    auto done = client().Do(core::Context::Background(), callback);
    if (!done) throw std::runtime_error(done.error().Text());
    return done->body;
  }

  // Where the site's sign-in page sends the browser back to: the address of
  // the callback with the code and state.
  static std::string Authorize(const std::string& link) {
    companion::HttpClient::Options noRedirects;
    noRedirects.maxRedirects = 0;
    noRedirects.direct = true;
    companion::HttpRequest authorize;
    authorize.url = link;
    auto back = companion::HttpClient(noRedirects).Do(core::Context::Background(), authorize);
    if (!back) throw std::runtime_error(back.error().Text());
    return std::string(back->headers.Get("Location"));
  }

  // "http://127.0.0.1:<port>".
  std::string base() const { return "http://" + host; }
  // The page's address with its key.
  std::string pageURL() const { return base() + "/?k=" + std::string(kKey); }

  std::string Log() {
    std::lock_guard lock(logMu);
    return logText;
  }

  static companion::HttpClient client() {
    companion::HttpClient::Options o;
    o.direct = true;
    return companion::HttpClient(o);
  }

  TempDir tmp;
  TempDir gameDir;
  TempDir configDir;
  ScopedEnv data_{"XDG_DATA_HOME", tmp / "data"};
  ScopedEnv noHttp_{"http_proxy", std::nullopt};
  ScopedEnv noAll_{"all_proxy", std::nullopt};
  ContentBuild build;
  Options options;
  boost::asio::io_context io;
  FakeAccountSite site;
  FakeDownloads downloads{site.http()};
  StandinLogin login;
  updates::Manifest manifest;

  std::mutex logMu;
  std::string logText;
  core::Logger log;
  std::shared_ptr<companion::Config> cfg;
  std::unique_ptr<companion::Auth> auth;
  std::unique_ptr<companion::Updater> updater;
  std::shared_ptr<companion::Game> game;
  // Runs at the start of the game's prepare step (tests make it wait).
  std::function<void()> prepareHook;

  std::string host;
  uint16_t port = 0;
  core::Context quit;
  std::unique_ptr<companion::UI> ui;
  std::thread serving;
};

}  // namespace morrow::testsupport
