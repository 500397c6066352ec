// Small helpers shared by the relay tests.
#pragma once

#include <dirent.h>
#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (sanitizer/allocator_interface.h, which GCC's
// packages leave out).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.h"
#include "relay/relay.h"

namespace morrow::testing {

// A logger whose lines the test can read.
class LogCapture {
 public:
  LogCapture() {
    log.AddSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // The first line that holds every one of `parts`, or "".
  std::string Find(std::initializer_list<std::string_view> parts) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      bool all = true;
      for (auto p : parts) all = all && l.find(p) != std::string::npos;
      if (all) return l;
    }
    return "";
  }
  core::Logger log;

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

inline std::shared_ptr<relay::Relay> mustStartRelay(const std::string& upstream, bool plaintext,
                                                    core::Logger& log,
                                                    const relay::Options& opts = {}) {
  auto relay = relay::startRelay(upstream, plaintext, log, opts);
  if (!relay) ADD_FAILURE() << relay.error().Text();
  return relay ? *relay : nullptr;
}

// Polls `cond` for up to `limit`.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

inline int openDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n - 1;  // the directory's own
}

// Bytes the process has allocated and not freed.
inline size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// A port on 127.0.0.1 that nothing listens on.
int deadPort();

}  // namespace morrow::testing
