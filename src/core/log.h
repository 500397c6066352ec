// The process-wide structured logger.
//
// A record is one line of space-separated key=value pairs: time (local,
// RFC 3339 with milliseconds and zone), level, msg, then the attributes in
// the order given. An error is written as its text, a list as its items in
// square brackets separated by spaces, and any value that is empty or holds
// a space, a double quote, an equals sign or a control character is quoted
// (Quote). Lines from concurrent threads never interleave.
//
//   log.Info("Morrow Companion", {{"version", version}, {"single", true}});
//   log.Warn("the check failed", {{"err", err}});
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace morrow::core {

enum class Level { Info, Warn, Error };

// One attribute; its value is rendered to text when the attribute is made.
struct Attr {
  Attr(std::string_view k, std::string_view v);
  Attr(std::string_view k, const char* v) : Attr(k, std::string_view(v)) {}
  Attr(std::string_view k, const std::string& v) : Attr(k, std::string_view(v)) {}
  Attr(std::string_view k, const Error& err) : Attr(k, std::string_view(err.Text())) {}
  Attr(std::string_view k, bool v) : Attr(k, v ? "true" : "false") {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Attr(std::string_view k, T v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, const std::vector<std::string>& list);

  std::string key;
  std::string value;  // already quoted when it needs to be
};

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // A logger with no sinks: records are dropped.
  Logger() = default;

  // Adds a sink; each line (with its "\n") goes to every sink, one sink at
  // a time and one line at a time, so a sink needs no lock of its own.
  // Standard error and the log file are sinks the program hands in. Sinks
  // run under the logger's lock, so none may wait on a reader: standard
  // error's queues its lines (QueuedWriter) and drops them when the reader
  // falls behind.
  void AddSink(Sink sink);

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::Info, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::Warn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::Error, msg, attrs);
  }
  // The same, for attributes built at run time.
  void LogAttrs(Level level, std::string_view msg, const std::vector<Attr>& attrs);

  // Formats a record's line without the trailing "\n" (for tests).
  static std::string FormatLine(Level level, std::string_view msg,
                                const std::vector<Attr>& attrs);

  // A logger that drops everything (for code that was given none).
  static Logger& Discard();

 private:
  std::mutex mu_;
  std::vector<Sink> sinks_;
};

}  // namespace morrow::core
