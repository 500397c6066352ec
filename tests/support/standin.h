// The stand-in game client and the test login service, for tests of the
// game launch (both are built from tools/standin-client).
//
//   StandinLogin login;                         // a login service on 127.0.0.1
//   TempDir game;
//   installStandinClient(game, {{"report", game / "report"}});
//   ... cfg.ClientPath = game.path(); cfg.Login = login.address(); ...
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace morrow::testsupport {

// The built programs.
std::string standinClientPath();
std::string standinLoginPath();

// Copies the stand-in client into `game` as
// Game/ORU/Binaries/Win64/ORUClient-Win64-Shipping.exe and writes its
// settings ("standin-client.conf" beside it: mode, report, linger,
// lose_send, lose_recv, news). Returns the executable's path.
std::string installStandinClient(const TempDir& game,
                                 const std::map<std::string, std::string>& settings = {});

// A child process started directly (no shell), its standard input and output
// on pipes when asked.
class Child {
 public:
  // env: entries "NAME=value" added to (and replacing in) this process's
  // environment; dir: its working folder (empty: this process's). Throws on
  // failure to start.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
        bool pipes = false, const std::string& dir = {});
  ~Child();  // kills the child if it still runs, and reaps it
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // One line of its output (without "\n"), or nullopt after `wait` or at
  // the end of the output.
  std::optional<std::string> ReadLine(std::chrono::milliseconds wait);
  // Its exit status as waitpid gives it, or nullopt when it still runs after
  // `wait`.
  std::optional<int> Wait(std::chrono::milliseconds wait);
  // Closes its standard input.
  void CloseInput();

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffered_;
  std::optional<int> status_;
};

// The test login service (standin-login) on 127.0.0.1, checking the launch
// data's metadata key and word; it ends when this object does.
class StandinLogin {
 public:
  explicit StandinLogin(std::string ticket = {});
  // "127.0.0.1:<port>".
  const std::string& address() const { return address_; }
  // The lines it recorded, one per call ("SignIn ticket=... magic=...").
  std::vector<std::string> Calls() const;

 private:
  TempDir dir_;
  std::string address_;
  Child child_;
};

// Waits until cond() holds, up to `wait`; returns its last value.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds wait = std::chrono::seconds(20));

}  // namespace morrow::testsupport

#include <thread>

template <class F>
bool morrow::testsupport::Eventually(F cond, std::chrono::milliseconds wait) {
  auto end = std::chrono::steady_clock::now() + wait;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}
