// The companion's entry point: reads the command line, prepares the
// configuration folder and the log, loads the settings and lays the options
// over them, opens the page listener and makes the page key, then serves
// until SIGINT or SIGTERM.
#include <signal.h>
#include <stdio.h>

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "build_config.h"
#include "companion/config.h"
#include "companion/command_line.h"
#include "companion/page_listener.h"
#include "companion/startup.h"
#include "core/log.h"
#include "platform/file.h"
#include "platform/platform.h"

namespace morrow::companion {
namespace {

int run(const std::vector<std::string>& args) {
  // A standard error whose reader went away must not end the companion at
  // its first log line.
  platform::ignoreBrokenPipes();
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
  const std::string host = listenerHost(*listener);
  const std::string key = newPageKey();
  const std::string page = pageAddress(host, key);

  // Armed before the start is announced, so a signal sent by whoever
  // watches the log always ends the process cleanly.
  boost::asio::signal_set quit(io, SIGINT, SIGTERM);
  quit.async_wait([&](const boost::system::error_code&, int) { io.stop(); });

  const ConfigRecord settings = cfg->snapshot();
  log.Info("Morrow Companion", {{"version", build::version},
                                {"build", build::buildTag},
                                {"site", settings.Site},
                                {"login", settings.Login},
                                {"page", page},
                                {"single", false}});
  io.run();
  return 0;
}

}  // namespace
}  // namespace morrow::companion

int main(int argc, char** argv) {
  return morrow::companion::run(std::vector<std::string>(argv + 1, argv + argc));
}
