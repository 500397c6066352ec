// The game session: finds the installed client, starts it when the player
// presses Play and follows it to its end.
//
// A start claims the game, finds the client, prepares the realm's content,
// checks the sign-in, opens the login relay and the tether socket, starts
// the tether task, starts the client with the tether's port on its command
// line, and leaves a waiter that tears all of it down when the client
// exits. The Game also keeps the status text and the busy and running flags
// that the page, the update checker and the window read.
//
// One Game lives for the whole process (made with newGame); it starts the
// client any number of times, one at a time. Its tasks hold it alive until
// they end, so dropping the last reference while a client runs is safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "companion/auth.h"
#include "companion/config.h"
#include "companion/launch.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "launcher/data.h"
#include "relay/relay.h"

namespace morrow::companion {

inline const Error errAlreadyRunning = Error::Sentinel("the game is already running");

// Status texts.
inline constexpr std::string_view statusReady = "Ready";
inline constexpr std::string_view statusPreparing = "Preparing the Oru: Morrow content\u2026";
inline constexpr std::string_view statusPlaying = "Playing";
inline constexpr std::string_view statusSignInFailed = "Sign-in failed: ";

class Game : public std::enable_shared_from_this<Game> {
 public:
  using PrepareFunc = std::function<Error(const core::Context&)>;

  // Start-up only, before any Start: the content-preparation step (absent
  // when content checks are off) and the notice that the client has exited.
  ~Game();

  void setPrepare(PrepareFunc prepare);
  void setOnExit(std::function<void()> onExit);

  // True while the client runs or a start is under way, without a gap
  // between the two.
  bool Busy() const;

  // `running` and `status`, read together.
  struct State {
    bool running = false;
    std::string status;
  };
  State Running() const;

  void setStatus(std::string status);

  // Starts the client and returns once it runs or the start has failed.
  // Fails with errAlreadyRunning while busy, resolveClient's errors, the
  // preparation's (the status is back at "Ready" then), the sign-in's, the
  // relay's and the tether socket's listening errors, and "the client would
  // not start: <system error>". A failed start leaves nothing open.
  // auth and log must outlive the client's run (the tether asks auth for
  // launch tickets while the client runs).
  Error Start(const Config& cfg, Auth& auth, core::Logger& log);

 private:
  friend std::shared_ptr<Game> newGame();
  Game() = default;

  // What one start opens (the login relay, the tether task and the context
  // that ends it); its destructor tears all of it down (game.cc).
  class Run;

  // The waiter task of a successful start: waits for the client, then ends
  // the run and clears `running`.
  void wait(std::shared_ptr<Process> proc, std::unique_ptr<Run> run, core::Logger& log);

  mutable std::mutex mu;  // guards every field below but prepare and onExit
  std::shared_ptr<Process> cmd;
  core::Context cancel;  // the latest start's tether context, cancelled to end it
  std::shared_ptr<relay::Relay> relay;
  bool running = false;
  bool starting = false;
  std::string status{statusReady};
  std::jthread waiter;  // the latest start's waiter

  PrepareFunc prepare;
  std::function<void()> onExit;
};

// The process's Game: status "Ready", no prepare step, no exit notice.
std::shared_ptr<Game> newGame();

// The cache of launch tickets shared by all calls of one start's data
// function.
struct TicketCache {
  std::mutex tmu;  // held during a fetch
  std::string ticket;
  int64_t ticketAt = 0;  // Unix seconds of the last successful fetch
};

// Fetches a launch ticket (Auth::LaunchTicket in the program).
using TicketFunc = std::function<Result<std::string>(const core::Context&)>;

// The data function of one start: launch data with the relay's address and a
// launch ticket that is fetched again when the cached one is empty or more
// than 60 seconds old. A failed fetch is logged ("no launch ticket for the
// client"), shown as the game's status "Sign-in failed: <error>", and leaves
// the cache as it was. `now` gives Unix seconds.
launcher::DataFunc sessionData(TicketFunc fetch, core::Logger& log, Game& game,
                               std::string relayAddr, std::shared_ptr<TicketCache> cache,
                               std::function<int64_t()> now);

}  // namespace morrow::companion
