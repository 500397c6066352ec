#include "core/log.h"

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace morrow::core {
namespace {

std::string StripTime(const std::string& line) {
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
  EXPECT_EQ(StripTime(Logger::FormatLine(Level::Warn, "x", {})), "level=WARN msg=x");
  EXPECT_EQ(StripTime(Logger::FormatLine(Level::Error, "x", {})), "level=ERROR msg=x");
}

TEST(Log, FileSinkAppendsWholeLines) {
  morrow::testsupport::TempDir dir;
  dir.Write("companion.log", "old\n");
  {
    Logger log;
    ASSERT_FALSE(log.AddFile(dir / "companion.log"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < 200; i++) log.Info("tick", {{"thread", t}, {"i", i}});
      });
    }
    for (auto& t : threads) t.join();
  }
  std::string text = dir.Read("companion.log");
  ASSERT_TRUE(text.starts_with("old\n"));
  size_t lines = 0;
  static const std::regex whole(R"(^time=\S+ level=INFO msg=tick thread=\d i=\d+$)");
  for (size_t pos = 4; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    EXPECT_TRUE(std::regex_match(text.substr(pos, nl - pos), whole));
    pos = nl + 1;
    lines++;
  }
  EXPECT_EQ(lines, 800u);
}

}  // namespace
}  // namespace morrow::core
