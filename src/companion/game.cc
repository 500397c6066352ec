#include "companion/game.h"

#include <utility>

#include <fmt/format.h>

#include "build_config.h"
#include "companion/client_paths.h"
#include "companion/startup.h"
#include "launcher/serve.h"
#include "platform/udp_socket.h"

namespace morrow::companion {

using core::Context;
using core::Errorf;

std::shared_ptr<Game> newGame() { return std::shared_ptr<Game>(new Game()); }

Game::~Game() {
  // The last reference may be the waiter's own, dropped as it ends; a thread
  // cannot join itself.
  if (waiter.joinable() && waiter.get_id() == std::this_thread::get_id()) waiter.detach();
}

void Game::setPrepare(PrepareFunc fn) { prepare = std::move(fn); }
void Game::setOnExit(std::function<void()> fn) { onExit = std::move(fn); }

bool Game::Busy() const {
  std::lock_guard lock(mu);
  return running || starting;
}

Game::State Game::Running() const {
  std::lock_guard lock(mu);
  return {running, status};
}

void Game::setStatus(std::string s) {
  std::lock_guard lock(mu);
  status = std::move(s);
}

// One start of the client. Made once the player is known to be signed in;
// from then on every way out of the start, and the end of the client's run,
// ends here: the context is cancelled, the tether task joined and the relay
// closed, in that order.
class Game::Run {
 public:
  // Opens the login relay and the tether socket and starts the tether task,
  // which serves launch data with the relay's address and the tickets auth
  // gives. The relay's and the socket's listening errors come back
  // unchanged.
  static Result<std::unique_ptr<Run>> Open(const ConfigRecord& cfg, Auth& auth, core::Logger& log,
                                           Game& game);

  ~Run() {
    ctx.Cancel();
    if (tether.joinable()) tether.join();
    if (relay) relay->Close();
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  Context ctx = Context::WithCancel(Context::Background());  // ends the tether task
  std::shared_ptr<relay::Relay> relay;
  uint16_t port = 0;  // the tether's, for the client's command line
  std::jthread tether;

 private:
  Run() = default;
};

Result<std::unique_ptr<Game::Run>> Game::Run::Open(const ConfigRecord& cfg, Auth& auth,
                                                   core::Logger& log, Game& game) {
  std::unique_ptr<Run> run(new Run());
  auto opened = relay::startRelay(cfg.Login, cfg.LoginPlaintext, log);
  if (!opened) return core::Fail(opened.error());
  run->relay = *opened;

  auto sock = platform::UdpSocket::Listen("127.0.0.1", 0);
  if (!sock) return core::Fail(sock.error());
  run->port = (*sock)->port();

  auto dataFor = sessionData([&auth](const Context& c) { return auth.LaunchTicket(c); }, log, game,
                             run->relay->Addr, std::make_shared<TicketCache>(), nowUnix);
  run->tether = std::jthread([ctx = run->ctx, s = *sock, dataFor = std::move(dataFor), &log] {
    if (auto err = launcher::ServeFunc(ctx, s, dataFor, &log)) {
      log.Warn("tether stopped", {{"err", err}});
    }
  });
  return run;
}

Error Game::Start(const Config& config, Auth& auth, core::Logger& log) {
  {
    std::lock_guard lock(mu);
    if (running || starting) return errAlreadyRunning;
    starting = true;
  }
  // Declared first, so it runs last on every way out, after whatever this
  // start made has been torn down.
  struct ClearStarting {
    Game* g;
    ~ClearStarting() {
      std::lock_guard lock(g->mu);
      g->starting = false;
    }
  } claim{this};

  const ConfigRecord cfg = config.snapshot();
  auto exe = resolveClient(cfg.ClientPath);
  if (!exe) return exe.error();
  // A start that could not run the client stops before anything is
  // prepared or opened; the plan is made again below with the tether's
  // port, which is known only then.
  if (auto plan = planLaunch(cfg, *exe, {}); !plan) return plan.error();

  if (prepare) {
    setStatus(std::string(statusPreparing));
    // Never cancelled: a download the player asked for by pressing Play
    // runs to its end.
    Error err = prepare(Context::Background());
    setStatus(std::string(statusReady));
    if (err) return err;
  }

  // Only to learn that the player is signed in; the tether fetches the
  // tickets the client gets.
  if (auto ticket = auth.LaunchTicket(Context::Background()); !ticket) return ticket.error();

  auto opened = Run::Open(cfg, auth, log, *this);
  if (!opened) return opened.error();
  std::unique_ptr<Run> run = std::move(*opened);

  std::vector<std::string> args = {fmt::format("{}{}", tetherPortOption, run->port),
                                   std::string(onlineServicesSwitch)};
  auto planned = planLaunch(cfg, *exe, std::move(args));
  if (!planned) return planned.error();
  const LaunchPlan& plan = *planned;

  auto started = startPlan(plan);
  if (!started) return Errorf("the client would not start: {}", started.error());
  std::shared_ptr<Process> proc = std::move(*started);

  {
    std::lock_guard lock(mu);
    cmd = proc;
    cancel = run->ctx;
    relay = run->relay;
    running = true;
    status = statusPlaying;
  }

  log.Info("client started", {{"exe", *exe},
                              {"pid", static_cast<int64_t>(proc->pid())},
                              {"tether", static_cast<int64_t>(run->port)},
                              {"relay", run->relay->Addr},
                              {"via", plan.via},
                              {"command", plan.command()},
                              {"env", plan.env}});

  std::jthread next([self = shared_from_this(), proc, run = std::move(run), &log]() mutable {
    self->wait(std::move(proc), std::move(run), log);
  });
  std::jthread previous;
  {
    std::lock_guard lock(mu);
    previous = std::exchange(waiter, std::move(next));
  }
  // The previous start's waiter has already cleared `running`; at most its
  // exit notice is still returning.
  if (previous.joinable()) previous.join();
  return {};
}

void Game::wait(std::shared_ptr<Process> proc, std::unique_ptr<Run> run, core::Logger& log) {
  Error err = proc->Wait();
  // A clean exit (code 0) has no error to log.
  if (err) {
    log.Info("client exited", {{"err", err}});
  } else {
    log.Info("client exited");
  }
  run.reset();

  std::function<void()> notify;
  {
    std::lock_guard lock(mu);
    running = false;
    status = statusReady;
    relay.reset();  // the session is over: nothing of its relay stays
    notify = onExit;
  }
  if (notify) notify();
}

launcher::DataFunc sessionData(TicketFunc fetch, core::Logger& log, Game& game,
                               std::string relayAddr, std::shared_ptr<TicketCache> cache,
                               std::function<int64_t()> now) {
  // The realm's fixed values are this build's settings.
  launcher::RealmConstants realm{.metadataWord = std::string(build::metadataWord),
                                 .antiCheatProduct = std::string(build::antiCheatProduct),
                                 .antiCheatSandbox = std::string(build::antiCheatSandbox)};
  return [fetch = std::move(fetch), &log, &game, relayAddr = std::move(relayAddr),
          cache = std::move(cache), now = std::move(now), realm = std::move(realm)] {
    std::lock_guard lock(cache->tmu);
    if (cache->ticket.empty() || now() - cache->ticketAt > 60) {
      auto ticket = fetch(Context::Background());
      if (!ticket) {
        log.Warn("no launch ticket for the client", {{"err", ticket.error()}});
        game.setStatus(fmt::format("{}{}", statusSignInFailed, ticket.error().Text()));
      } else {
        cache->ticket = std::move(*ticket);
        cache->ticketAt = now();
      }
    }
    return launcher::Data(relayAddr, cache->ticket, realm);
  };
}

}  // namespace morrow::companion
