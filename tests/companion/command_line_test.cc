/*
 * Tests parseCommandLine, commandLineUsage and applyCommandLine. parseCommandLine reads options
 * written with one or two dashes and returns the values, the names given and the raw arguments. A
 * failure carries the exact error text, and a request for help carries errHelp. applyCommandLine
 * lays the parsed values over a stored ConfigRecord. The result must come back unchanged through
 * encodeConfig and decodeConfig, so a running session matches the saved file.
 */
#include "companion/command_line.h"

#include <gtest/gtest.h>

#include "build_config.h"

namespace morrow::companion {
namespace {

using Args = std::vector<std::string>;

// A value comes after "=" or as the next argument, but a boolean takes only the "=" form. An
// option repeated still appears once in given, and the later value wins, as the two -realm
// arguments show.
TEST(CommandLine, Parsing) {
  struct Case {
    Args args;
    CommandLine want;  // `given` and `args` are checked separately
    std::vector<std::string> given;
  };
  // with starts from a default CommandLine and applies the lambda, so each case sets only the
  // fields it expects to differ.
  auto with = [](auto fn) {
    CommandLine o;
    fn(o);
    return o;
  };
  const Case cases[] = {
      {{}, {}, {}},
      {{"-site", "https://s.example"}, with([](CommandLine& o) { o.site = "https://s.example"; }), {"site"}},
      {{"--site=https://s.example"}, with([](CommandLine& o) { o.site = "https://s.example"; }), {"site"}},
      {{"--login", "h:1", "-login-plaintext"},
       with([](CommandLine& o) { o.login = "h:1", o.loginPlaintext = true; }), {"login", "login-plaintext"}},
      {{"-login-plaintext=false"}, {}, {"login-plaintext"}},
      {{"-login-plaintext=true", "--no-browser", "-skip-content=1"},
       with([](CommandLine& o) { o.loginPlaintext = o.noBrowser = o.skipContent = true; }),
       {"login-plaintext", "no-browser", "skip-content"}},
      // A boolean takes no separate value: "false" ends the options.
      {{"-no-browser", "false", "-realm", "x"}, with([](CommandLine& o) { o.noBrowser = true; }), {"no-browser"}},
      {{"-port", "0"}, {}, {"port"}},
      {{"-port=8123"}, with([](CommandLine& o) { o.port = 8123; }), {"port"}},
      {{"-port", "70000"}, with([](CommandLine& o) { o.port = 70000; }), {"port"}},  // the listener refuses it
      {{"-client", "  \"C:\\Games\\Orunreach\"  "},
       with([](CommandLine& o) { o.client = "  \"C:\\Games\\Orunreach\"  "; }), {"client"}},
      // The next argument is the value, whatever it looks like.
      {{"-realm", "-site"}, with([](CommandLine& o) { o.realm = "-site"; }), {"realm"}},
      {{"-realm=a=b"}, with([](CommandLine& o) { o.realm = "a=b"; }), {"realm"}},
      {{"-realm", "a", "-realm", "b"}, with([](CommandLine& o) { o.realm = "b"; }), {"realm"}},
      // The first non-option ends parsing.
      {{"play", "-port", "nope"}, {}, {}},
      {{"-realm", "x", "--", "-bogus"}, with([](CommandLine& o) { o.realm = "x"; }), {"realm"}},
      {{"-", "-bogus"}, {}, {}},
      {{"", "-bogus"}, {}, {}},
  };
  // Fields are compared one at a time so a failure names the field. args must equal the whole
  // input even when parsing stopped early, as it does after "play" or "--".
  for (const auto& c : cases) {
    std::string name = ::testing::PrintToString(c.args);
    auto o = parseCommandLine(c.args);
    ASSERT_TRUE(o) << name << ": " << o.error().Text();
    EXPECT_EQ(o->site, c.want.site) << name;
    EXPECT_EQ(o->login, c.want.login) << name;
    EXPECT_EQ(o->loginPlaintext, c.want.loginPlaintext) << name;
    EXPECT_EQ(o->realm, c.want.realm) << name;
    EXPECT_EQ(o->client, c.want.client) << name;
    EXPECT_EQ(o->port, c.want.port) << name;
    EXPECT_EQ(o->noBrowser, c.want.noBrowser) << name;
    EXPECT_EQ(o->skipContent, c.want.skipContent) << name;
    EXPECT_EQ(o->given, c.given) << name;
    EXPECT_EQ(o->args, c.args) << name;
  }
}

// Errors name the flag with a single dash even when two were written, as "--bogus=1" shows. A
// number that does not parse gives "parse error", and one that does not fit gives "value out of
// range". Three dashes or an empty name is bad syntax, and none of these errors counts as a help
// request.
TEST(CommandLine, BadCommandLines) {
  struct Case {
    Args args;
    std::string err;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-port", "eighty"}, "invalid value \"eighty\" for flag -port: parse error"},
      {{"-port", "8080x"}, "invalid value \"8080x\" for flag -port: parse error"},
      {{"-port="}, "invalid value \"\" for flag -port: parse error"},
      {{"-port", "99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-no-browser=maybe"}, "invalid value \"maybe\" for flag -no-browser: parse error"},
      {{"-site"}, "flag needs an argument: -site"},
      {{"---site=x"}, "bad flag syntax: ---site=x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    auto o = parseCommandLine(c.args);
    ASSERT_FALSE(o) << c.err;
    EXPECT_EQ(o.error().Text(), c.err);
    EXPECT_FALSE(o.error().Is(errHelp));
  }
  // "-h" and "-help" with one or two dashes are help requests, even after other valid options.
  for (Args help : {Args{"-h"}, Args{"-help"}, Args{"--help"}, Args{"-realm", "x", "--h"}}) {
    auto o = parseCommandLine(help);
    ASSERT_FALSE(o);
    EXPECT_TRUE(o.error().Is(errHelp));
  }
}

// Options are listed by name with their type and help text. The login and site defaults come from
// build settings, so the expected text reads them from build.
TEST(CommandLine, UsageListsEveryOptionAlphabetically) {
  EXPECT_EQ(commandLineUsage(),
            "Usage of morrow-companion:\n"
            "  -client string\n"
            "    \tOrunreach install folder or executable\n"
            "  -login string\n"
            "    \tgame login service host:port (default " + std::string(build::login) + ")\n"
            "  -login-plaintext\n"
            "    \treach -login without TLS (development: a login service on this PC)\n"
            "  -no-browser\n"
            "    \tdo not open the companion's window or page on start (its address is in the log)\n"
            "  -port int\n"
            "    \tport for the companion's page (0 picks a free one)\n"
            "  -realm string\n"
            "    \trealm to play (default morrow)\n"
            "  -site string\n"
            "    \tidentity site origin (default " + std::string(build::site) + ")\n"
            "  -skip-content\n"
            "    \tdevelopment: start the game without checking the Oru: Morrow content\n");
}

// Only settings given with a non-empty value override the record, and -port, -no-browser and
// -skip-content never reach it. A new -login without -login-plaintext clears the stored plaintext
// flag, so that flag does not carry over to another login. -client is cleaned like a pasted path,
// and bytes that are not UTF-8 become U+FFFD.
TEST(CommandLine, LaidOverTheSettings) {
  ConfigRecord stored;
  stored.Site = "https://stored.example";
  stored.Login = "stored:1";
  stored.Realm = "stored";
  stored.ClientPath = "/stored";
  stored.Runner = "wine";

  struct Case {
    Args args;
    ConfigRecord stored;
    std::function<void(ConfigRecord&)> want;
  };
  ConfigRecord plaintext = stored;
  plaintext.LoginPlaintext = true;
  const Case cases[] = {
      {{}, stored, [](ConfigRecord&) {}},
      {{"-port", "0", "-no-browser", "-skip-content"}, stored, [](ConfigRecord&) {}},
      {{"-site", "https://new.example", "-realm", "r"}, stored,
       [](ConfigRecord& r) { r.Site = "https://new.example", r.Realm = "r"; }},
      {{"-site="}, stored, [](ConfigRecord&) {}},  // empty never overrides
      {{"-login-plaintext"}, stored, [](ConfigRecord& r) { r.LoginPlaintext = true; }},
      {{"-login-plaintext=false"}, plaintext, [](ConfigRecord&) {}},  // never clears on its own
      {{"-login", "dev:9"}, plaintext, [](ConfigRecord& r) { r.Login = "dev:9", r.LoginPlaintext = false; }},
      {{"-login", "dev:9", "-login-plaintext"}, stored,
       [](ConfigRecord& r) { r.Login = "dev:9", r.LoginPlaintext = true; }},
      {{"-client", "  \"/games/Orunreach\"  "}, stored, [](ConfigRecord& r) { r.ClientPath = "/games/Orunreach"; }},
      {{"-client", "'/my games/Oru'"}, stored, [](ConfigRecord& r) { r.ClientPath = "/my games/Oru"; }},
      // Bytes that are not UTF-8 become U+FFFD, as the saved file will have them.
      {{"-client", " /games/caf\xe9 ", "-realm", "r\xff"}, stored,
       [](ConfigRecord& r) {
         r.ClientPath = "/games/caf\xef\xbf\xbd";
         r.Realm = "r\xef\xbf\xbd";
       }},
      {{"-site", "https://\xfe.example", "-login", "h\xe9:1"}, stored,
       [](ConfigRecord& r) {
         r.Site = "https://\xef\xbf\xbd.example";
         r.Login = "h\xef\xbf\xbd:1";
       }},
  };
  // got and want start from the same stored record, and want receives only the expected edits. Any
  // other field that applyCommandLine changes therefore fails the comparison.
  for (const auto& c : cases) {
    auto o = parseCommandLine(c.args);
    ASSERT_TRUE(o);
    ConfigRecord got = c.stored, want = c.stored;
    applyCommandLine(*o, got);
    c.want(want);
    EXPECT_EQ(got, want) << ::testing::PrintToString(c.args);
    // The running session and the saved file agree.
    EXPECT_EQ(decodeConfig(encodeConfig(got)).value(), got) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace morrow::companion
