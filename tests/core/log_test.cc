/*
 * Checks the text form of one log line: a timestamp, then level in capitals and msg, then each
 * attribute as key=value, where values that are empty or hold spaces, '=', quotes or newlines are
 * quoted and escaped, errors print their text and string lists print in brackets.
 */
#include "core/log.h"

#include <regex>

#include <gtest/gtest.h>

namespace morrow::core {
namespace {

std::string StripTime(const std::string& line) {
  // Requires time= at the very start with date, time to milliseconds and either Z or a numeric
  // offset, then one space; a missing stamp fails the test, and the rest of the line is returned.
  static const std::regex time(R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) )");
  EXPECT_TRUE(std::regex_search(line, time)) << line;
  return std::regex_replace(line, time, "");
}

TEST(Log, LineFormatAndQuoting) {
  struct Case {
    std::vector<Attr> attrs;
    std::string want;
  } cases[] = {
      {{}, "level=INFO msg=\"Morrow Companion\""},
      {{{"version", "2.0.1"}, {"single", true}, {"port", 8080}},
       "level=INFO msg=\"Morrow Companion\" version=2.0.1 single=true port=8080"},
      {{{"page", "http://127.0.0.1:1/?k=ab"}}, "level=INFO msg=\"Morrow Companion\" page=\"http://127.0.0.1:1/?k=ab\""},
      {{{"err", Error::New("open x: no such file")}},
       "level=INFO msg=\"Morrow Companion\" err=\"open x: no such file\""},
      {{{"s", ""}, {"q", "a\"b"}, {"nl", "a\nb"}}, "level=INFO msg=\"Morrow Companion\" s=\"\" q=\"a\\\"b\" nl=\"a\\nb\""},
      {{{"args", std::vector<std::string>{"-realm", "x"}}, {"one", std::vector<std::string>{"a"}}},
       "level=INFO msg=\"Morrow Companion\" args=\"[-realm x]\" one=[a]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StripTime(Logger::FormatLine(Level::Info, "Morrow Companion", c.attrs)), c.want);
  }
  // Warn and Error print as WARN and ERROR.
  EXPECT_EQ(StripTime(Logger::FormatLine(Level::Warn, "x", {})), "level=WARN msg=x");
  EXPECT_EQ(StripTime(Logger::FormatLine(Level::Error, "x", {})), "level=ERROR msg=x");
}

}  // namespace
}  // namespace morrow::core
