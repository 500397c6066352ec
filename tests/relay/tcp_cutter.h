// A TCP pass-through on 127.0.0.1 that can cut every connection through it
// at once: a login service that dies mid-stream, as its peer sees it.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morrow::testsupport {

class TcpCutter {
 public:
  // Forwards every connection to 127.0.0.1:`targetPort`.
  explicit TcpCutter(int targetPort);
  ~TcpCutter();

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Closes every open connection (both ends); new ones are still accepted.
  void Cut();

 private:
  void AcceptLoop();
  void Pump(int a, int b);

  int target_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace morrow::testsupport
