// The command line.
//
//   -client string        -login string       -login-plaintext
//   -no-browser           -port int           -realm string
//   -site string          -skip-content
//
// An option is a dash (or two) and its name, its value either the next
// argument or after "=". A boolean is its name alone or with "=true" /
// "=false". Parsing stops at the first argument that is not an option (or
// after "--"); the rest is ignored. Every option's default is empty, false or
// 0, so an option not given never overrides a stored setting.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "companion/config.h"
#include "core/error.h"

namespace morrow::companion {

struct CommandLine {
  std::string site;
  std::string login;
  bool loginPlaintext = false;
  std::string realm;
  std::string client;  // as typed; applyCommandLine cleans it with nativePath
  int64_t port = 0;    // 0: any free port
  bool noBrowser = false;
  bool skipContent = false;

  // The names of the options this command line set (without dashes), in the
  // order given, each once.
  std::vector<std::string> given;
  // Every argument after the program name.
  std::vector<std::string> args;

  bool isGiven(std::string_view name) const;
};

// Returned by parseCommandLine for -h, -help (and their double-dash forms): the
// caller writes commandLineUsage() to standard error and ends with 0.
inline const core::Error errHelp = core::Error::Sentinel("flag: help requested");

// Parses the arguments after the program name. A bad command line gives an
// error whose text is the complaint ("flag provided but not defined: -x");
// the caller writes it and commandLineUsage() to standard error and ends with 2.
core::Result<CommandLine> parseCommandLine(const std::vector<std::string>& args);

// The option list: a header line, then each option in alphabetical order as
// "  -name type" (no type for booleans) with its help text on the next line.
std::string commandLineUsage();

// Lays the settings options over a record: a non-empty -site, -login, -realm
// or -client replaces the stored value (-client after nativePath), each
// with bytes that are not UTF-8 turned into U+FFFD (core::ValidUTF8); -login
// also sets LoginPlaintext to -login-plaintext, while -login-plaintext alone
// can only turn it on.
void applyCommandLine(const CommandLine& opts, ConfigRecord& record);

}  // namespace morrow::companion
