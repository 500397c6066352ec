// A companion page server for bench/page/run.sh: the real UI, Auth, Game and
// Updater with a stored sign-in and a game folder holding a client file, so
// every state report does the work a real one does (settings copy, client
// lookup, sealed token read back, updater status). The account site is an
// address where nothing listens; nothing here asks it anything.
//
//   page_bench_server DIR      prints "page http://127.0.0.1:PORT/?k=KEY",
//                              serves until its standard input ends
#include <iostream>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "companion/config.h"
#include "companion/page_listener.h"
#include "companion/startup.h"
#include "core/log.h"
#include "core/path.h"
#include "platform/file.h"

namespace morrow::companion {
namespace {

int Main(const std::string& dir) {
  const std::string game = core::joinPath(dir, "Orunreach");
  const std::string exe = core::joinPath(game, "Game/ORU/Binaries/Win64/ORUClient-Win64-Shipping.exe");
  if (auto err = platform::makeDirs(core::dirName(exe))) return std::cerr << err.Text() << "\n", 1;
  if (auto err = platform::writeFileAtomic(exe, "MZ")) return std::cerr << err.Text() << "\n", 1;

  ConfigRecord rec;
  rec.Site = "http://127.0.0.1:9";
  rec.Login = "127.0.0.1:9";
  rec.Realm = "morrow";
  rec.InstallationID = "0123456789abcdef0123456789abcdef";
  rec.ClientPath = game;
  auto cfg = std::make_shared<Config>(core::joinPath(dir, "MorrowCompanion/config.json"), rec);
  if (auto err = cfg->setSignIn("acc-1", "Bencher", "a-refresh-token")) {
    std::cerr << err.Text() << "\n";
    return 1;
  }

  core::Logger log;
  boost::asio::io_context io;
  auto listener = listenPage(io, 0);
  if (!listener) return std::cerr << listener.error().Text() << "\n", 1;
  const std::string host = listenerHost(*listener);
  const std::string key = newPageKey();
  auto made = makeCompanion(cfg, log,
                            {.key = key,
                             .host = host,
                             .quit = core::Context::WithCancel(core::Context::Background()),
                             .noBrowser = true},
                            /*skipContent=*/true);
  if (!made) return std::cerr << made.error().Text() << "\n", 1;
  auto& ui = made->ui;

  std::cout << "page " << pageAddress(host, key) << std::endl;
  std::thread input([&] {
    for (std::string line; std::getline(std::cin, line);) {
    }
    ui->stop();
  });
  ui->serve(std::move(*listener));
  input.join();
  return 0;
}

}  // namespace
}  // namespace morrow::companion

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: page_bench_server DIR\n";
    return 2;
  }
  return morrow::companion::Main(argv[1]);
}
