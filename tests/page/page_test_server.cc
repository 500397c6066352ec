// The companion's page server for the Chromium page tests: a UiWorld (the
// real UI, Auth, Game and Updater over the fake account site, the stand-in
// client and the test login service) that prints its page address and then
// takes commands, one a line, on standard input, so the tests can bring the
// companion into each state the page shows. It answers each command with a
// line "ok" (or "error: ...") and ends when its input ends.
//
//   page http://127.0.0.1:PORT/?k=KEY        first line
//   signin | signout                          sign in through the fake site / forget it
//   hold | release                            the stand-in client lingers / exits
//   publish VERSION                           manifest offering that companion release
//   manifest ok|fails                         the manifest is served / answers 500
//   offline                                   a refresh that fails with a manifest held
//   progress STATE DONE TOTAL [MESSAGE]       the content progress record
//   status TEXT                               the game's status text
//   client found|missing|noexec               the game folder setting / the client file
//   closing on|off                            the window's close-after-game answer
//   prepare wait|go                           Play's prepare step waits / goes on
#include <sys/stat.h>

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "companion/ui_world.h"

namespace morrow::testsupport {
namespace {

using companion::ConfigRecord;

class Gate {
 public:
  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
};

std::string Run(UiWorld& w, Gate& prepare, const std::string& line) {
  std::istringstream in(line);
  std::string cmd, arg;
  in >> cmd;
  std::getline(in >> std::ws, arg);
  if (cmd == "signin") {
    w.SignIn();
    (void)w.ui->state();  // hands out the flash of this sign-in
  } else if (cmd == "signout") {
    w.auth->SignOut();
  } else if (cmd == "hold") {
    w.Hold();
  } else if (cmd == "release") {
    w.Release();
  } else if (cmd == "publish") {
    w.Publish(arg);
  } else if (cmd == "manifest") {
    if (arg == "fails") {
      w.site.http().Serve("GET", std::string(FakeDownloads::kManifestPath), Reply::Status(500));
    } else {
      w.Publish(w.manifest.Companion.Version);
    }
  } else if (cmd == "offline") {
    if (!w.updater->Refresh(core::Context::Background())) return "error: no manifest";
    w.site.http().Serve("GET", std::string(FakeDownloads::kManifestPath), Reply::Status(500));
    auto m = w.updater->Refresh(core::Context::Background());
    if (!m) return "error: " + m.error().Text();
    w.updater->setContent({.State = "ready", .Message = "Oru: Morrow content 7 is installed."});
  } else if (cmd == "progress") {
    std::istringstream p(arg);
    companion::Progress pr;
    p >> pr.State >> pr.Done >> pr.Total;
    std::getline(p >> std::ws, pr.Message);
    if (pr.State == "-") pr.State.clear();
    w.updater->setContent(pr);
  } else if (cmd == "status") {
    w.game->setStatus(arg);
  } else if (cmd == "client") {
    const std::string exe = w.gameDir / "Game/ORU/Binaries/Win64/ORUClient-Win64-Shipping.exe";
    if (arg == "missing") {
      (void)w.cfg->change([&](ConfigRecord& r) { r.ClientPath = w.tmp / "nowhere"; });
    } else if (arg == "noexec") {
      ::chmod(exe.c_str(), 0644);
    } else {
      ::chmod(exe.c_str(), 0755);
      (void)w.cfg->change([&](ConfigRecord& r) { r.ClientPath = w.gameDir.path(); });
    }
  } else if (cmd == "closing") {
    const bool on = arg == "on";
    w.ui->setClosing([on] { return on; });
  } else if (cmd == "prepare") {
    if (arg == "wait") prepare.Close();
    else prepare.Open();
  } else {
    return "error: unknown command " + cmd;
  }
  return "ok";
}

int Main() {
  Gate prepare;
  UiWorld w;
  w.prepareHook = [&prepare] { prepare.Pass(); };
  std::cout << "page " << w.pageURL() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    std::string reply;
    try {
      reply = Run(w, prepare, line);
    } catch (const std::exception& e) {
      reply = std::string("error: ") + e.what();
    }
    std::cout << reply << std::endl;
  }
  prepare.Open();
  return 0;
}

}  // namespace
}  // namespace morrow::testsupport

int main() { return morrow::testsupport::Main(); }
