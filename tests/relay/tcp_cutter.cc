/*
 * Relays TCP between loopback clients and a target port so a test can sever every live connection
 * at once. An accept thread pairs each client with a fresh connection to the target and starts a
 * pump thread that copies bytes both ways. fds_, guarded by mu_, lists the open descriptors: Cut
 * shuts them down, and each pump then drops its own pair from the list and closes it.
 */
#include "tcp_cutter.h"

#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace morrow::testsupport {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

}  // namespace

TcpCutter::TcpCutter(int targetPort) : target_(targetPort) {
  listener_ = listenLoopback(&port_);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TcpCutter::~TcpCutter() {
  stop_ = true;
  Cut();
  acceptor_.join();
  close(listener_);
  for (auto& t : threads_) t.join();
}

void TcpCutter::AcceptLoop() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    int in = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (in < 0) continue;
    int out = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = loopback(target_);
    // The connect is blocking and made once per client, so a refusing target shows the client an
    // accepted connection that closes at once.
    if (connect(out, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(in);
      close(out);
      continue;
    }
    std::lock_guard lock(mu_);
    fds_.push_back(in);
    fds_.push_back(out);
    threads_.emplace_back([this, in, out] { Pump(in, out); });
  }
}

void TcpCutter::Pump(int a, int b) {
  char buf[65536];
  pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  while (!stop_) {
    if (poll(p, 2, 20) < 0) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; i++) {
      if (!p[i].revents) continue;
      ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n <= 0) {
        done = true;
        break;
      }
      int to = p[1 - i].fd;
      for (ssize_t off = 0; off < n;) {
        ssize_t w = send(to, buf + off, n - off, MSG_NOSIGNAL);
        if (w <= 0) {
          done = true;
          break;
        }
        off += w;
      }
    }
    if (done) break;
  }
  std::lock_guard lock(mu_);
  for (int fd : {a, b}) {
    // A descriptor is closed only while it is still listed, so each one is closed once.
    auto it = std::find(fds_.begin(), fds_.end(), fd);
    if (it != fds_.end()) {
      fds_.erase(it);
      close(fd);
    }
  }
}

void TcpCutter::Cut() {
  std::lock_guard lock(mu_);
  // shutdown wakes the pumps; they close their descriptors themselves.
  for (int fd : fds_) shutdown(fd, SHUT_RDWR);
}

}  // namespace morrow::testsupport
