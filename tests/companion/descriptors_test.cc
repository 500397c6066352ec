// The program's sockets stay its own while it plays: every socket of the
// page server, the login relay and the tether is close-on-exec, and a helper
// started meanwhile (the link opener) holds none of them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "companion/ui_world.h"

namespace morrow::companion {
namespace {

using testsupport::Eventually;
using testsupport::ScopedEnv;
using testsupport::UiWorld;

// One of this process's sockets, as the system shows it.
struct Socket {
  int fd = -1;
  int type = 0;          // SOCK_STREAM or SOCK_DGRAM
  uint16_t port = 0;     // local
  uint16_t peer = 0;     // 0 when not connected
  bool closeOnExec = false;
};

uint16_t portOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return 0;
}

// Every open socket of this process bound to one of `ports`.
std::vector<Socket> socketsOn(const std::vector<uint16_t>& ports) {
  std::vector<Socket> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (ec || !target.string().starts_with("socket:")) continue;
    Socket s;
    s.fd = std::stoi(e.path().filename().string());
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) continue;
    s.port = portOf(a);
    if (std::find(ports.begin(), ports.end(), s.port) == ports.end()) continue;
    len = sizeof a;
    if (::getpeername(s.fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) s.peer = portOf(a);
    len = sizeof s.type;
    ::getsockopt(s.fd, SOL_SOCKET, SO_TYPE, &s.type, &len);
    s.closeOnExec = (::fcntl(s.fd, F_GETFD) & FD_CLOEXEC) != 0;
    out.push_back(s);
  }
  return out;
}

// A plain TCP connection to 127.0.0.1:port, kept open; its local port.
struct Connection {
  explicit Connection(uint16_t port) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    local = portOf(a);
  }
  ~Connection() { ::close(fd); }
  int fd;
  uint16_t local = 0;
};

// The value of `key` in the log record `msg`.
std::string logValue(const std::string& log, std::string_view msg, std::string_view key) {
  size_t at = log.find("msg=\"" + std::string(msg) + "\"");
  if (at == std::string::npos) return {};
  size_t end = log.find('\n', at);
  size_t k = log.find(" " + std::string(key) + "=", at);
  if (k == std::string::npos || k > end) return {};
  k += key.size() + 2;
  return log.substr(k, log.find_first_of(" \n", k) - k);
}

TEST(Descriptors, ThePlayingProgramsSocketsStayOutOfHelpers) {
  // A stand-in link opener that writes down what each of its descriptors is.
  testsupport::TempDir bin;
  bin.Write("xdg-open",
            "#!/bin/sh\n"
            "for f in /proc/$$/fd/*; do echo \"${f##*/} $(readlink \"$f\")\"; done > \"" +
                (bin / "fds.tmp") + "\"\nmv \"" + (bin / "fds.tmp") + "\" \"" + (bin / "fds") + "\"\n");
  ::chmod((bin / "xdg-open").c_str(), 0755);
  ScopedEnv path("PATH", bin.path() + ":" + std::string(getenv("PATH") ? getenv("PATH") : ""));

  UiWorld w(UiWorld::Options{.noBrowser = false});
  w.SignIn();
  std::filesystem::remove(bin / "fds");
  auto play = UiWorld::client().Do(core::Context::Background(), [&] {
    HttpRequest req{.method = "POST", .url = w.base() + "/api/play"};
    req.headers.Add("X-Companion-Key", std::string(UiWorld::kKey));
    return req;
  }());
  ASSERT_TRUE(play && play->status == 200) << (play ? play->body : play.error().Text());
  const std::string log = w.Log();
  const std::string relay = logValue(log, "client started", "relay");
  const std::string tether = logValue(log, "client started", "tether");
  ASSERT_FALSE(relay.empty() || tether.empty()) << log;
  const uint16_t relayPort = static_cast<uint16_t>(std::stoi(relay.substr(relay.find(':') + 1)));
  const uint16_t tetherPort = static_cast<uint16_t>(std::stoi(tether));

  // Connections the page server and the relay have accepted, held open.
  Connection toPage(w.port), toRelay(relayPort);
  auto accepted = [&](uint16_t port, uint16_t peer) {
    for (const auto& s : socketsOn({port}))
      if (s.peer == peer) return true;
    return false;
  };
  ASSERT_TRUE(Eventually([&] { return accepted(w.port, toPage.local); }));
  ASSERT_TRUE(Eventually([&] { return accepted(relayPort, toRelay.local); }));

  // Every kind of socket is there, and every one is close-on-exec.
  std::map<std::string, int> kinds;
  for (const auto& s : socketsOn({w.port, relayPort, tetherPort})) {
    const std::string kind = s.port == w.port      ? "page"
                             : s.port == relayPort ? "relay"
                                                   : "tether";
    const std::string what = kind + (s.type == SOCK_DGRAM ? " socket"
                                     : s.peer == 0        ? " listener"
                                                          : " connection");
    ++kinds[what];
    EXPECT_TRUE(s.closeOnExec) << what << " (descriptor " << s.fd << ")";
  }
  for (const char* want : {"page listener", "page connection", "relay listener", "relay connection",
                           "tether socket"}) {
    EXPECT_GE(kinds[want], 1) << want;
  }

  // A helper started now (the sign-in opens the browser) holds none of them.
  auto signin = UiWorld::client().Do(core::Context::Background(), [&] {
    HttpRequest req{.method = "POST", .url = w.base() + "/api/signin"};
    req.headers.Add("X-Companion-Key", std::string(UiWorld::kKey));
    return req;
  }());
  ASSERT_TRUE(signin && signin->status == 200);
  ASSERT_TRUE(Eventually([&] { return bin.Exists("fds"); }));
  const std::string fds = bin.Read("fds");
  for (const char* fd : {"0 ", "1 ", "2 "}) EXPECT_NE(fds.find(fd), std::string::npos) << fds;
  EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
}

}  // namespace
}  // namespace morrow::companion
