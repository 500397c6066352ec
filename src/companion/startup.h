// Small pieces of start-up shared with the rest of the program: the fatal
// error box, the clock, the page key and address, and the log's sinks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace morrow::companion
