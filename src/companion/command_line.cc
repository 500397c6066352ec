/*
 * Parses the companion's options against one fixed table of specs, each giving a name, a kind and
 * help text. parseCommandLine walks the arguments, splits each into a name and a value, looks up
 * the spec, and hands the value to set, which writes the matching CommandLine field. The names it
 * sets are recorded in given. commandLineUsage prints the same table, and applyCommandLine lays
 * the parsed settings over a ConfigRecord.
 */
#include "companion/command_line.h"

#include <charconv>

#include <fmt/format.h>

#include "build_config.h"
#include "companion/client_paths.h"
#include "core/text.h"

namespace morrow::companion {

namespace {

using core::Error;
using core::Errorf;

// The kind decides how set parses a value and whether the flag may stand alone with no value.
enum class Kind { Text, Int, Bool };

// name views string literals in the table, so it stays valid for the whole run.
struct Spec {
  std::string_view name;
  Kind kind;
  std::string help;
};

// Alphabetical: the list prints in this order.
const std::vector<Spec>& specs() {
  // Built once, on the first call; the help texts take the build's defaults at that point.
  static const std::vector<Spec> all = {
      {"client", Kind::Text, "Orunreach install folder or executable"},
      {"login", Kind::Text,
       fmt::format("game login service host:port (default {})", build::login)},
      {"login-plaintext", Kind::Bool,
       "reach -login without TLS (development: a login service on this PC)"},
      {"no-browser", Kind::Bool,
       "do not open the companion's window or page on start (its address is in the log)"},
      {"port", Kind::Int, "port for the companion's page (0 picks a free one)"},
      {"realm", Kind::Text, "realm to play (default morrow)"},
      {"site", Kind::Text, fmt::format("identity site origin (default {})", build::site)},
      {"skip-content", Kind::Bool,
       "development: start the game without checking the Oru: Morrow content"},
  };
  return all;
}

// An unknown name gives nullptr, which parseCommandLine turns into errHelp or a "not defined"
// error.
const Spec* findSpec(std::string_view name) {
  for (const auto& s : specs()) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// The words strconv.ParseBool knows, as other command-line tools accept.
bool parseBool(std::string_view v, bool& out) {
  // Only an exact match counts, so "yes" or "true " fails; the comma expression sets out and then
  // returns true.
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return out = false, true;
  }
  return false;
}

// Fields are chosen by name: a Bool spec that is neither login-plaintext nor no-browser lands in
// skipContent, and a Text spec that is not site, login or realm lands in client. A new spec needs
// its own branch here.
Error set(CommandLine& o, const Spec& s, std::string_view value) {
  auto invalid = [&](std::string_view why) {
    return Errorf("invalid value \"{}\" for flag -{}: {}", value, s.name, why);
  };
  switch (s.kind) {
    case Kind::Bool: {
      bool b = false;
      if (!parseBool(value, b)) return invalid("parse error");
      (s.name == "login-plaintext" ? o.loginPlaintext
       : s.name == "no-browser"    ? o.noBrowser
                                   : o.skipContent) = b;
      break;
    }
    case Kind::Int: {
      std::string_view digits = value;
      // from_chars rejects a leading '+' but accepts '-': "+80" gives 80, and "+" alone leaves the
      // text empty and fails below.
      if (digits.starts_with('+')) digits.remove_prefix(1);
      int64_t n = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (ec == std::errc::result_out_of_range) return invalid("value out of range");
      // "80x" stops after "80" with no error code, so the end check is what rejects it.
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
        return invalid("parse error");
      }
      o.port = n;
      break;
    }
    case Kind::Text: {
      std::string v(value);
      if (s.name == "site") o.site = v;
      else if (s.name == "login") o.login = v;
      else if (s.name == "realm") o.realm = v;
      else o.client = v;
      break;
    }
  }
  return {};
}

}  // namespace

bool CommandLine::isGiven(std::string_view name) const {
  for (const auto& g : given) {
    if (g == name) return true;
  }
  return false;
}

// Given ["-port", "80", "run", "-x"], it sets port to 80 and stops at "run"; "-x" is never looked
// at.
core::Result<CommandLine> parseCommandLine(const std::vector<std::string>& args) {
  CommandLine o;
  o.args = args;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // "" "-" and plain words end the options
    std::string_view name = a.substr(1);
    // "--port=80" is read the same as "-port=80".
    if (name.starts_with('-')) {
      name.remove_prefix(1);
      if (name.empty()) break;  // "--": the end of the options
    }
    // Rejects forms such as "---x" and "-=v".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return core::Fail(Errorf("bad flag syntax: {}", a));
    }
    std::string_view value;
    bool hasValue = false;
    // Splits at the first '=': "-site=a=b" sets site to "a=b", and "-site=" sets it to the empty
    // string.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const Spec* s = findSpec(name);
    if (!s) {
      if (name == "h" || name == "help") return core::Fail(errHelp);
      return core::Fail(Errorf("flag provided but not defined: -{}", name));
    }
    // A boolean never takes the next argument, so "-no-browser false" sets true and parsing then
    // stops at "false".
    if (!hasValue && s->kind == Kind::Bool) {
      value = "true";
      hasValue = true;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return core::Fail(Errorf("flag needs an argument: -{}", name));
      value = args[++i];
    }
    if (auto err = set(o, *s, value)) return core::Fail(err);
    // When a flag is repeated, the last value wins, but its name is stored only once.
    if (!o.isGiven(name)) o.given.emplace_back(name);
  }
  return o;
}

std::string commandLineUsage() {
  std::string out = "Usage of morrow-companion:\n";
  for (const auto& s : specs()) {
    // Booleans show no type word.
    std::string_view type = s.kind == Kind::Text ? " string" : s.kind == Kind::Int ? " int" : "";
    out += fmt::format("  -{}{}\n    \t{}\n", s.name, type, s.help);
  }
  return out;
}

void applyCommandLine(const CommandLine& opts, ConfigRecord& r) {
  // The settings file holds text as UTF-8: bytes of another encoding become
  // U+FFFD here already, so this run works with what the file will say.
  using core::ValidUTF8;
  if (!opts.site.empty()) r.Site = ValidUTF8(opts.site);
  if (!opts.login.empty()) {
    r.Login = ValidUTF8(opts.login);
    r.LoginPlaintext = opts.loginPlaintext;
  } else if (opts.loginPlaintext) {
    r.LoginPlaintext = true;
  }
  if (!opts.realm.empty()) r.Realm = ValidUTF8(opts.realm);
  if (!opts.client.empty()) r.ClientPath = nativePath(ValidUTF8(opts.client));
}

}  // namespace morrow::companion
