// The companion's entry point: reads the command line, prepares the
// configuration folder and the log, claims the single-instance guard (or
// hands over to the companion that holds it), loads the settings and lays
// the options over them, opens the page listener, builds and wires the
// game, the updater, the sign-in and the page server, starts the hourly
// update checks, publishes the page address, shows the page, and serves it
// until the player quits (the page's quit, SIGINT or SIGTERM).
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "build_config.h"
#include "companion/browser.h"
#include "companion/command_line.h"
#include "companion/config.h"
#include "companion/instance.h"
#include "companion/page_listener.h"
#include "companion/startup.h"
#include "companion/window.h"
#include "core/context.h"
#include "core/log.h"
#include "core/path.h"
#include "platform/file.h"
#include "platform/platform.h"

namespace morrow::companion {
namespace {

using namespace std::chrono_literals;

// How long a second launch waits for the running companion's page.
constexpr std::chrono::milliseconds kInstanceWait = 10s;

// Ends the process now. The tasks still running (a game's tasks, a Play
// still preparing, the hourly checks) are not waited for: they end with it.
[[noreturn]] void endProcess(int code) {
  // Exit handlers do not run: what is queued for standard error is given
  // its second here.
  (void)platform::flushStderr(1s);
  fflush(nullptr);
  std::_Exit(code);  // no at-exit handler runs (quick_exit has none registered either)
}

// The second launch: shows the companion that runs already and ends. None of
// this launch's options takes effect; the settings are neither read nor
// written.
int handOver(const CommandLine& opts, const std::string& running, core::Logger& log) {
  log.Info("the companion is already running; showing it", {{"version", build::version}});
  if (std::ranges::any_of(opts.given, [](const std::string& name) { return name != "no-browser"; })) {
    log.Warn("options given to a second launch are ignored; quit the running companion first",
             {{"args", opts.args}});
  }
  if (opts.noBrowser) {
    fputs((running + "\n").c_str(), stdout);
  } else if (!showRunningWindow()) {
    openBrowser(running);
  }
  return 0;
}

int run(const std::vector<std::string>& args) {
  // A standard error whose reader went away must not end the companion at
  // its first log line.
  platform::ignoreBrokenPipes();
  // Armed before anything a signal could cut off half-way (the folder's
  // migration, a settings save): from here on SIGINT and SIGTERM end the
  // companion the way the page's quit does.
  const core::Context quit = core::Context::WithCancel(core::Context::Background());
  platform::watchQuitSignals([quit] { quit.Cancel(); });

  auto opts = parseCommandLine(args);
  if (!opts) {
    if (opts.error().Is(errHelp)) {
      fputs(commandLineUsage().c_str(), stderr);
      return 0;
    }
    fprintf(stderr, "%s\n%s", opts.error().Text().c_str(), commandLineUsage().c_str());
    return 2;
  }

  // The folder may already exist or be impossible to make; the steps that
  // need it report their own failures.
  const std::string dir = configDir();
  (void)platform::makeDirs(dir, 0700);
  migrateConfig();

  static core::Logger log;  // lives as long as the process: every part logs to it
  (void)setUpLog(log, dir);

  InstanceClaim claim = claimInstance(kInstanceName, core::joinPath(dir, "instance.url"),
                                      kInstanceWait, pageAnswers);
  if (!claim.running.empty()) return handOver(*opts, claim.running, log);
  if (claim.err) log.Warn("running without the single-instance guard", {{"err", claim.err}});
  Instance& guard = *claim.guard;

  auto loaded = loadConfig();
  if (!loaded) {
    showStartupError("The companion's settings could not be read", loaded.error());
    return 1;
  }
  std::shared_ptr<Config> cfg = *loaded;
  // The settings options stay in force for later launches; a failed save
  // only means they do not.
  (void)cfg->change([&](ConfigRecord& r) { applyCommandLine(*opts, r); });

  boost::asio::io_context io;
  auto listener = listenPage(io, opts->port);
  if (!listener) {
    log.Error("the companion's page could not start", {{"err", listener.error()}});
    showStartupError("The companion's page could not start", listener.error());
    return 1;
  }
  const std::string key = newPageKey();
  const std::string host = listenerHost(*listener);

  auto made = makeCompanion(
      cfg, log, {.key = key, .host = host, .quit = quit, .noBrowser = opts->noBrowser},
      opts->skipContent);
  if (!made) {
    showStartupError("The companion could not start", made.error());
    return 1;
  }
  Companion& companion = *made;

  const core::Context updates = core::Context::WithCancel(core::Context::Background());
  std::thread([u = companion.updater.get(), updates] { u->Run(updates); }).detach();

  const std::string page = pageAddress(host, key);
  if (auto err = guard.Publish(page)) {
    log.Warn("the page address could not be recorded for later launches", {{"err", err}});
  }
  const bool single = guard.Guarded();
  const ConfigRecord settings = cfg->snapshot();
  log.Info("Morrow Companion", {{"version", build::version},
                                {"build", build::buildTag},
                                {"site", settings.Site},
                                {"login", settings.Login},
                                {"page", page},
                                {"single", single}});

  if (!opts->noBrowser && !startWindow(*companion.ui, page, log)) openBrowser(page);
  companion.ui->serve(std::move(*listener));

  updates.Cancel();
  guard.Release();
  endProcess(0);
}

}  // namespace
}  // namespace morrow::companion

int main(int argc, char** argv) {
  return morrow::companion::run(std::vector<std::string>(argv + 1, argv + argc));
}
