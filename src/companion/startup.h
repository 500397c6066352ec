// Small pieces of start-up shared with the rest of the program: the fatal
// error box, the clock, the page key and address, the log's sinks, and the
// long-lived objects wired together.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "companion/auth.h"
#include "companion/config.h"
#include "companion/game.h"
#include "companion/ui.h"
#include "companion/updater.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"

namespace morrow::companion {

// Shows "<message>.\n\n<err>" in an error box titled "Morrow Companion" (and
// on standard error) and returns when the player closes it. Only for the
// start-up errors the companion cannot live with.
void showStartupError(std::string_view message, const core::Error& err);

// The current time in whole seconds since 1970-01-01 00:00 UTC.
int64_t nowUnix();

// A new page key: 24 random bytes as 48 lowercase hexadecimal digits.
std::string newPageKey();

// "http://" + host + "/?k=" + key; host is "127.0.0.1:<port>".
std::string pageAddress(std::string_view host, std::string_view key);

// Points the log at its two sinks: standard error when the process has one,
// and "companion.log" in `dir`, appended to and created 0600 when missing.
// Returns the file's open error (the log then goes to standard error only,
// or nowhere).
core::Error setUpLog(core::Logger& log, const std::string& dir);

// The long-lived objects of one companion. The UI comes last, so that it
// goes first: it refers to the others.
struct Companion {
  std::shared_ptr<Game> game;
  std::unique_ptr<Updater> updater;
  std::unique_ptr<Auth> auth;
  std::unique_ptr<UI> ui;
};

// What the page server of a companion is given besides the settings and
// the log.
struct CompanionPage {
  std::string key;   // the page key
  std::string host;  // the listener's "127.0.0.1:<port>"
  core::Context quit;
  bool noBrowser = false;
};

// Makes the game, the updater, the sign-in and the page server and wires
// them: the updater's busy report is the game's Busy, the game prepares the
// content with the updater's Prepare (not at all with skipContent), and
// tells the window when the client has exited. Fails only on a fault of the
// build: a manifest key or an embedded page that does not read.
core::Result<Companion> makeCompanion(std::shared_ptr<Config> cfg, core::Logger& log,
                                      CompanionPage page, bool skipContent);

}  // namespace morrow::companion
