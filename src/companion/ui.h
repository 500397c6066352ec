// The page server: the companion's one user interface on the server side.
//
// UI serves, on the loopback listener that start-up opened, the launcher
// page and its files, the JSON API that the page polls and drives, and the
// address the browser returns to after sign-in. Every action of the player
// reaches the rest of the companion through it: sign-in and sign-out, the
// game folder and launch settings, content checks and removal, Play, quit.
//
//   auto ui = newUI({.cfg = cfg, .auth = *auth, .game = game, .updater = *updater,
//                    .log = log, .key = key, .host = listenerHost(listener),
//                    .quit = quit, .noBrowser = noBrowser});
//   if (!ui) fatal(ui.error());             // the embedded page did not parse
//   (*ui)->serve(std::move(listener));       // returns after stop()
//
// The page and the API answer only requests whose Host header is exactly
// `host` and that carry the page key (the page in its query "k", the API in
// the header "X-Companion-Key"), so neither another site in the player's
// browser nor a page served under another name can use them. The files
// under "/static/" and the sign-in return "/callback" need no key.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "companion/auth.h"
#include "companion/config.h"
#include "companion/game.h"
#include "companion/page_router.h"
#include "companion/page_server.h"
#include "companion/page_template.h"
#include "companion/task_group.h"
#include "companion/updater.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json_record.h"
#include "core/log.h"

namespace morrow::companion {

// Texts of the page server.
inline constexpr std::string_view kForbidden = "forbidden";
inline constexpr std::string_view kOpenFromShortcut = "Open the companion from its own shortcut.";
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; "
    "img-src 'self'; font-src 'self'";

class UI {
 public:
  // What start-up hands the UI. Everything referred to must outlive it.
  struct Wiring {
    std::shared_ptr<Config> cfg;
    Auth& auth;
    std::shared_ptr<Game> game;
    Updater& updater;
    core::Logger& log;
    std::string key;   // the page key: 48 lowercase hexadecimal digits
    std::string host;  // "127.0.0.1:<port>" of the listener
    core::Context quit;  // ended (once) by stop
    bool noBrowser = false;  // never open the browser (the sign-in page included)
    PageServerLimits limits{};
  };

  // Waits for the tasks it started (content checks, handlers that wait,
  // the delayed stop of a quit); content checks are cancelled first.
  ~UI();
  UI(const UI&) = delete;
  UI& operator=(const UI&) = delete;

  // Serves on `listener` (its io_context must outlive the UI) until the
  // quit signal ends, then shuts down within 2 seconds and returns.
  void serve(boost::asio::ip::tcp::acceptor listener);

  // Ends the quit signal; later calls do nothing. Safe from any thread.
  void stop();

  // The desktop window's answer to "will the companion close when the game
  // exits"; without one the state report says false.
  void setClosing(std::function<bool()> closing);

  // The settings and the game the UI serves (the window reads the site, the
  // game folder and whether the game is busy).
  const std::shared_ptr<Config>& settings() const { return cfg; }
  const std::shared_ptr<Game>& theGame() const { return game; }
  // The quit signal that stop ends.
  const core::Context& quitSignal() const { return quit; }

  // ---- The parts of serving, public for tests. ----

  // The routes in the order they are registered.
  Router routes();
  // The state report; hands out and clears the flash.
  core::OrderedJson state();
  // The API's key check: Host exactly `host` and "X-Companion-Key" equal to
  // the key (compared in constant time).
  bool authorized(const PageRequest& req) const;
  // Sets the one-shot message of the next state report.
  void setFlash(std::string message);

 private:
  friend core::Result<std::unique_ptr<UI>> newUI(Wiring w);
  UI(Wiring w, PageTemplate page);

  // The handlers.
  PageResponse page(const PageRequest& req);
  PageResponse staticFile(const PageRequest& req);
  PageResponse stateReply(const PageRequest& req);
  PageResponse signIn(const PageRequest& req);
  PageResponse callback(const PageRequest& req);
  PageResponse client(const PageRequest& req);
  PageResponse launch(const PageRequest& req);
  PageResponse contentCheck(const PageRequest& req);
  PageResponse contentRemove(const PageRequest& req);
  PageResponse play(const PageRequest& req);
  PageResponse signOut(const PageRequest& req);
  PageResponse quitNow(const PageRequest& req);

  // Starts a content check on a task of its own.
  void checkContent();
  // The "launch" member of the state report.
  core::OrderedJson launchState(const ConfigRecord& c) const;
  // Reads and clears the flash in one step.
  std::string takeFlash();

  const std::shared_ptr<Config> cfg;
  Auth& auth;
  const std::shared_ptr<Game> game;
  Updater& updater;
  core::Logger& log;
  const std::string key;
  const std::string host;
  const core::Context quit;
  std::once_flag quitOnce;
  const bool noBrowser;
  const PageServerLimits limits_;
  const PageTemplate pageTemplate;

  mutable std::mutex mu_;  // guards flash and closing
  std::string flash;
  std::function<bool()> closing;

  // Cancelled when the UI ends, so a content check still running lets go.
  const core::Context life_ = core::Context::WithCancel(core::Context::Background());
  TaskGroup tasks_;  // after everything the tasks use
  // Made by serve; its handlers' threads end before anything above.
  std::unique_ptr<PageServer> server_;
};

// Makes the UI; fails with the template's error when the embedded page does
// not parse (a build fault, fatal at start).
core::Result<std::unique_ptr<UI>> newUI(UI::Wiring w);

}  // namespace morrow::companion
