/*
 * Builds one text line from a level, a message and attributes, then hands that line to every
 * registered sink while holding a single mutex. Each attribute value is rendered when its Attr is
 * built, so FormatLine only joins finished pieces. Timestamp supplies the local time with its
 * offset from UTC.
 */
#include "core/log.h"

#include <time.h>

#include <chrono>
#include <cstdio>

#include "core/text.h"

namespace morrow::core {

namespace {

// A value is written bare unless NeedsQuoting finds it empty or holding a byte that must be
// escaped.
std::string Render(std::string_view v) {
  return NeedsQuoting(v) ? Quote(v) : std::string(v);
}

// Local time as RFC 3339 with milliseconds: 2026-12-15T04:23:13.123+01:00,
// or "Z" when the local zone is UTC.
std::string Timestamp() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm;
  char buf[64];
#ifdef _WIN32
  // The C runtime of Windows has no tm_gmtoff: the offset is the local
  // clock's distance from UTC's at the same instant.
  struct tm utc;
  localtime_s(&tm, &secs);
  gmtime_s(&utc, &secs);
  // Worked example: local 01:30 on 1 January against UTC 23:30 on 31 December gives (1 - 23) *
  // 3600 = -79200; the local year is later, so 86400 is added, giving 7200, which prints as
  // +02:00.
  long off = (tm.tm_hour - utc.tm_hour) * 3600L + (tm.tm_min - utc.tm_min) * 60L;
  if (tm.tm_year != utc.tm_year) off += tm.tm_year > utc.tm_year ? 86400L : -86400L;
  else if (tm.tm_yday != utc.tm_yday) off += tm.tm_yday > utc.tm_yday ? 86400L : -86400L;
#else
  localtime_r(&secs, &tm);
  long off = tm.tm_gmtoff;
#endif
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  if (off == 0) {
    snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(ms % 1000));
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // For an offset of 19800 seconds, this prints 19800 / 3600 = 5 hours and 19800 / 60 % 60 = 30
    // minutes, so the suffix is +05:30.
    snprintf(buf + n, sizeof buf - n, ".%03d%c%02ld:%02ld", static_cast<int>(ms % 1000), sign,
             off / 3600, off / 60 % 60);
  }
  return buf;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // This is reached only for a Level value outside the three enumerators.
  return "INFO";
}

}  // namespace

Attr::Attr(std::string_view k, std::string_view v) : key(k), value(Render(v)) {}

// Items are joined unquoted, and only the whole bracketed text is quoted when needed: {"a", "b c"}
// becomes "[a b c]" in quotes, because of the spaces, while an empty list stays [] unquoted.
Attr::Attr(std::string_view k, const std::vector<std::string>& list) : key(k) {
  std::string text = "[";
  for (size_t i = 0; i < list.size(); i++) {
    if (i) text.push_back(' ');
    text.append(list[i]);
  }
  text.push_back(']');
  value = Render(text);
}

void Logger::AddSink(Sink sink) {
  std::lock_guard lock(mu_);
  sinks_.push_back(std::move(sink));
}

std::string Logger::FormatLine(Level level, std::string_view msg, const std::vector<Attr>& attrs) {
  std::string line = "time=" + Timestamp();
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  line += Render(msg);
  for (const auto& a : attrs) {
    line.push_back(' ');
    line += a.key;
    line.push_back('=');
    line += a.value;
  }
  return line;
}

void Logger::LogAttrs(Level level, std::string_view msg, const std::vector<Attr>& attrs) {
  // The line is formatted before the lock is taken, so only the sink calls are serialized.
  std::string line = FormatLine(level, msg, attrs);
  line.push_back('\n');
  // One write per sink under the lock: lines never interleave.
  std::lock_guard lock(mu_);
  for (auto& sink : sinks_) sink(line);
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  LogAttrs(level, msg, std::vector<Attr>(attrs));
}

Logger& Logger::Discard() {
  // The logger is never deleted, so it stays usable by code that runs during static destruction.
  static Logger* discard = new Logger();
  return *discard;
}

}  // namespace morrow::core
