/*
 * Gathers start-up helpers: the fatal error box, the Unix clock, a random page key and its local
 * address, and the log's two sinks. makeCompanion builds the game, updater, sign-in and page
 * server, then connects their callbacks.
 */
#include "companion/startup.h"

#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "companion/window.h"
#include "core/path.h"
#include "core/text.h"
#include "platform/file.h"
#include "platform/platform.h"

namespace morrow::companion {

void showStartupError(std::string_view message, const core::Error& err) {
  platform::showMessageBox("Morrow Companion", fmt::format("{}.\n\n{}", message, err.Text()));
}

int64_t nowUnix() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string newPageKey() { return core::Hex(core::RandomBytes(24)); }

std::string pageAddress(std::string_view host, std::string_view key) {
  return fmt::format("http://{}/?k={}", host, key);
}

core::Error setUpLog(core::Logger& log, const std::string& dir) {
  // Asked before the log file opens: when the process was started without
  // standard error, the file could otherwise take its place and get every
  // line twice.
  if (platform::hasStderr()) log.AddSink(platform::writeStderr);
  auto file = platform::File::OpenAppend(core::joinPath(dir, "companion.log"), 0600);
  if (!file) return file.error();
  // The open file moves into a shared pointer, so the sink, and any copy of it, keeps the file
  // alive.
  log.AddSink([f = std::make_shared<platform::File>(std::move(*file))](std::string_view line) {
    (void)f->Write(line);  // a log that cannot be written is dropped, never fatal
  });
  return {};
}

core::Result<Companion> makeCompanion(std::shared_ptr<Config> cfg, core::Logger& log,
                                      CompanionPage page, bool skipContent) {
  Companion c;
  c.game = newGame();
  auto updater = newUpdater(cfg, log);
  // An updater that cannot be made ends here, before sign-in or the page server exist.
  if (!updater) return core::Fail(updater.error());
  c.updater = std::move(*updater);
  c.auth = newAuth(cfg);
  // The UI receives references to auth and updater, so both are built first; page's strings are
  // moved in, leaving page spent.
  auto ui = newUI({.cfg = cfg,
                   .auth = *c.auth,
                   .game = c.game,
                   .updater = *c.updater,
                   .log = log,
                   .key = std::move(page.key),
                   .host = std::move(page.host),
                   .quit = std::move(page.quit),
                   .noBrowser = page.noBrowser});
  if (!ui) return core::Fail(ui.error());
  c.ui = std::move(*ui);

  // The busy callback holds its own shared pointer to the game, so the game lives as long as the
  // updater keeps the callback.
  c.updater->setBusy([game = c.game] { return game->Busy(); });
  if (!skipContent) {
    c.game->setPrepare([u = c.updater.get()](const core::Context& ctx) { return u->Prepare(ctx); });
  }
  c.game->setOnExit(windowGameExited);
  return c;
}

}  // namespace morrow::companion
