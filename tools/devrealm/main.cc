// morrow-devrealm: a realm on this computer for trying the companion,
// loopback only. One process serves the account site (sign-in page, tokens,
// launch tickets, the published manifest and patches) and the game's gRPC
// login service, from a data folder it fills on its first start, and lays
// out a game folder whose client is the stand-in client.
//
//   morrow-devrealm --data DIR --game DIR --standin PATH
//                   [--site-port 8917] [--login-port 8918] [--stock-mib 16]
//
// It prints the companion options to use, logs each request and call, and
// serves until SIGINT or SIGTERM; then it tells the stand-in client to end.
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "devrealm/accounts.h"
#include "devrealm/login_service.h"
#include "devrealm/realm_files.h"
#include "devrealm/site.h"
#include "platform/file.h"

namespace morrow::devrealm {
namespace {

constexpr std::string_view kUsage =
    "usage: morrow-devrealm --data DIR --game DIR --standin PATH\n"
    "                       [--site-port 8917] [--login-port 8918] [--stock-mib 16]\n"
    "\n"
    "Serves a development realm on 127.0.0.1: the account site (sign-in page, tokens,\n"
    "launch tickets, /download/ and /downloads/ from DIR) and the game's gRPC login\n"
    "service. On its first start it fills DIR with a development key pair, a stock\n"
    "design-cache file and content version \"dev 1\", and lays out the game folder with\n"
    "the stand-in client (PATH) as the game. Serves until interrupted.\n";

std::mutex logMu;

void logLine(const std::string& msg) {
  std::time_t t = std::time(nullptr);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", std::localtime(&t));
  std::lock_guard lock(logMu);
  std::fprintf(stdout, "%s %s\n", stamp, msg.c_str());
  std::fflush(stdout);
}

// Logs the stand-in client's report each time it changes, so that the
// newcomer sees its tether session and login result here.
class ReportWatch {
 public:
  explicit ReportWatch(std::string path)
      : path_(std::move(path)), thread_([this](std::stop_token st) { run(st); }) {}

 private:
  void run(std::stop_token st) {
    auto first = platform::fileInfo(path_);
    int64_t seen = first ? first->modTime : 0;
    while (!st.stop_requested()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      auto info = platform::fileInfo(path_);
      if (!info || info->modTime == seen || info->size > 64 << 10) continue;
      seen = info->modTime;
      auto text = platform::readFile(path_);
      if (!text) continue;
      std::string line;
      for (char c : *text) line += c == '\n' ? std::string("; ") : std::string(1, c);
      logLine("stand-in client: " + line);
    }
  }

  std::string path_;
  std::jthread thread_;
};

int run(int argc, char** argv) {
  std::map<std::string, std::string> opt{{"site-port", "8917"}, {"login-port", "8918"}, {"stock-mib", "16"}};
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    }
    std::string name = a.starts_with("--") ? a.substr(2) : std::string();
    static const std::set<std::string> known{"data", "game", "standin", "site-port", "login-port", "stock-mib"};
    if (!known.contains(name) || i + 1 >= argc) {
      std::fprintf(stderr, "morrow-devrealm: %s is not an option with a value; see morrow-devrealm -h\n", a.c_str());
      return 1;
    }
    opt[name] = argv[++i];
  }
  for (const char* need : {"data", "game", "standin"}) {
    if (!opt.contains(need)) {
      std::fprintf(stderr, "morrow-devrealm: the option --%s is needed; see morrow-devrealm -h\n", need);
      return 1;
    }
  }
  auto number = [&](const std::string& name, int lo, int hi) -> std::optional<int> {
    try {
      int v = std::stoi(opt[name]);
      if (v >= lo && v <= hi) return v;
    } catch (...) {
    }
    std::fprintf(stderr, "morrow-devrealm: --%s must be a number from %d to %d\n", name.c_str(), lo, hi);
    return std::nullopt;
  };
  auto sitePort = number("site-port", 0, 65535), loginPort = number("login-port", 0, 65535);
  auto stockMiB = number("stock-mib", 1, 4096);
  if (!sitePort || !loginPort || !stockMiB) return 1;

  RealmFiles files{opt["data"], opt["game"], opt["standin"], *stockMiB};
  if (auto err = prepareRealm(files, logLine)) {
    std::fprintf(stderr, "morrow-devrealm: preparing the realm: %s\n", err.Text().c_str());
    return 1;
  }
  (void)platform::remove(files.standinStop());

  Accounts accounts;
  boost::asio::io_context io;
  Site site(io, accounts, files.downloads(), logLine);
  if (auto err = site.Listen(static_cast<uint16_t>(*sitePort))) {
    std::fprintf(stderr, "morrow-devrealm: %s\n", err.Text().c_str());
    return 1;
  }
  LoginServer login(accounts, logLine);
  if (auto err = login.Start(static_cast<uint16_t>(*loginPort))) {
    std::fprintf(stderr, "morrow-devrealm: %s\n", err.Text().c_str());
    return 1;
  }
  ReportWatch watch(files.standinReport());

  std::string origin = fmt::format("http://127.0.0.1:{}", site.port());
  logLine(fmt::format("account site {} (sign-in page, tokens, launch tickets, /downloads/)", origin));
  logLine(fmt::format("login service 127.0.0.1:{} (gRPC, cleartext)", login.port()));
  logLine(fmt::format("game folder {}", files.game));
  logLine(fmt::format("companion options: -site {} -login 127.0.0.1:{} -login-plaintext -client {}", origin,
                      login.port(), files.game));
  logLine("serving until interrupted");

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    logLine("stopping");
    site.Stop();
    io.stop();
  });
  std::jthread second([&io] { io.run(); });
  io.run();
  second.join();
  login.Stop();
  // The stand-in client waits for this file before it ends.
  (void)platform::writeFileAtomic(files.standinStop(), "stop\n");
  return 0;
}

}  // namespace
}  // namespace morrow::devrealm

int main(int argc, char** argv) { return morrow::devrealm::run(argc, argv); }
