// Small helpers shared by the relay tests.
#pragma once

#include <dirent.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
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
#include "h2_peer.h"
#include "relay/relay.h"

namespace morrow::testsupport {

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

// A TCP connection to "127.0.0.1:port", with the buffer sizes given (0: the
// system's).
inline int dial(const std::string& addr, int rcvbuf = 0, int sndbuf = 0) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (rcvbuf) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (sndbuf) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.find(':') + 1))));
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

inline void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    data.remove_prefix(n);
  }
}

// Reads until `done` says the text is complete, EOF, or 10 s.
inline std::string readUntil(int fd, const std::function<bool(const std::string&)>& done) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done(got) && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[8192];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, n);
  }
  return got;
}

// True when the other end closes `fd` within `limit` (what it sends before
// is read and dropped).
inline bool closedWithin(int fd, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    char buf[8192];
    if (read(fd, buf, sizeof buf) <= 0) return true;
  }
  return false;
}

// An HTTP/1.1 response in chunked coding has come whole.
inline bool endsChunked(const std::string& s) {
  size_t z = s.find("\r\n0\r\n");
  return z != std::string::npos && s.find("\r\n\r\n", z + 2) != std::string::npos;
}

inline std::vector<std::string> fieldValues(const Fields& fields, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields)
    if (n == name) out.push_back(v);
  return out;
}

}  // namespace morrow::testsupport
