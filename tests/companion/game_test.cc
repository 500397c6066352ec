// The game session end to end: the stand-in client installed in a fake game
// folder, the fake account site for the sign-in and launch tickets, the
// login relay, and the test login service behind it.
#include "companion/game.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "companion/auth.h"
#include "companion/config.h"
#include "companion/http.h"
#include "core/context.h"
#include "core/log.h"
#include "platform/udp_socket.h"
#include "support/fake_site.h"
#include "support/scoped_env.h"
#include "support/standin.h"
#include "support/temp_dir.h"

namespace morrow::companion {
namespace {

using namespace std::chrono_literals;
using core::Context;
using testsupport::Eventually;
using testsupport::FakeAccountSite;
using testsupport::Reply;
using testsupport::ScopedEnv;
using testsupport::StandinLogin;
using testsupport::TempDir;

// True when something accepts TCP connections at "127.0.0.1:<port>".
bool listening(const std::string& addr) {
  int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// True when a UDP port on 127.0.0.1 is free again (its socket was closed).
bool udpFree(int port) {
  return bool(platform::UdpSocket::Listen("127.0.0.1", static_cast<uint16_t>(port)));
}

class GameTest : public ::testing::Test {
 protected:
  GameTest() {
    ConfigRecord rec;
    rec.Site = site.origin();
    rec.Login = login.address();
    rec.LoginPlaintext = true;
    rec.Realm = "morrow";
    rec.InstallationID = "0123456789abcdef0123456789abcdef";
    rec.ClientPath = gameDir.path();
    cfg = std::make_shared<Config>(dir / "cfg/config.json", rec);
    auth = std::make_unique<Auth>(cfg, Auth::Options{});
    log.AddSink([this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    });
    game = newGame();
    game->setOnExit([this] { ++exits; });
  }

  ~GameTest() override {
    // A client still waiting for its release would hold the test up.
    release();
    // Until the waiter has let go of the game, its exit notice may still
    // touch this fixture.
    Eventually([this] { return game.use_count() == 1; }, 30s);
  }

  void signIn() {
    auto link = auth->BeginSignIn("http://127.0.0.1:5000/callback");
    HttpClient::Options noRedirects;
    noRedirects.maxRedirects = 0;
    HttpRequest req;
    req.url = link;
    auto resp = HttpClient(noRedirects).Do(Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().Text();
    std::string location(resp->headers.Get("Location"));
    std::map<std::string, std::string> q;
    for (auto& [k, v] : testsupport::ParseQuery(location.substr(location.find('?') + 1))) q[k] = v;
    ASSERT_FALSE(auth->FinishSignIn(Context::Background(), q["code"], q["state"]));
  }

  // The stand-in client, reporting to "report" and lingering until release().
  std::string install(std::map<std::string, std::string> settings = {}) {
    settings.emplace("report", gameDir / "report");
    settings.emplace("linger", gameDir / "release");
    return testsupport::installStandinClient(gameDir, settings);
  }
  void release() { gameDir.Write("release", ""); }
  std::string report() const { return gameDir.Read("report"); }

  std::string logText() {
    std::lock_guard lock(mu);
    std::string all;
    for (const auto& l : lines) all += l;
    return all;
  }
  // The value of `key` in the first record with `msg`.
  std::string logValue(std::string_view msg, const std::string& key) {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      if (l.find(std::string(msg)) == std::string::npos) continue;
      std::smatch m;
      if (std::regex_search(l, m, std::regex(" " + key + "=([^ \n]+)"))) return m[1];
    }
    return {};
  }

  TempDir dir;
  TempDir gameDir;
  ScopedEnv data_{"XDG_DATA_HOME", dir / "data"};
  ScopedEnv noHttp_{"http_proxy", std::nullopt};
  ScopedEnv noAll_{"all_proxy", std::nullopt};
  ScopedEnv probe_{"MORROW_STANDIN_PROBE", "inherited"};
  FakeAccountSite site;
  StandinLogin login;
  std::shared_ptr<Config> cfg;
  std::unique_ptr<Auth> auth;
  std::mutex mu;
  std::vector<std::string> lines;
  core::Logger log;
  std::shared_ptr<Game> game;
  std::atomic<int> exits{0};
};

TEST_F(GameTest, PlaysThroughTheRelayAndReturnsToReady) {
  signIn();
  std::string exe = install();
  Game::State during;
  bool busyDuring = false;
  Error nested;
  game->setPrepare([&](const Context&) {
    busyDuring = game->Busy();
    during = game->Running();
    nested = game->Start(*cfg, *auth, log);  // a second Play while this one starts
    return Error();
  });

  // A descriptor some library left inheritable.
  int inheritable = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(inheritable, 0);
  ASSERT_FALSE(game->Start(*cfg, *auth, log));
  ::close(inheritable);
  EXPECT_TRUE(busyDuring);
  EXPECT_EQ(nested.Text(), "the game is already running");
  EXPECT_FALSE(during.running);
  EXPECT_EQ(during.status, "Preparing the Oru: Morrow content\u2026");
  auto now = game->Running();
  EXPECT_TRUE(now.running);
  EXPECT_EQ(now.status, "Playing");
  EXPECT_TRUE(game->Busy());

  // The client signs in through the relay with a ticket the site issued.
  ASSERT_TRUE(Eventually([&] { return !report().empty(); })) << "no report";
  EXPECT_EQ(report().substr(0, 3), "ok\n") << report();
  EXPECT_NE(report().find("probe=inherited\n"), std::string::npos) << report();
  // Nothing of the companion's but the standard streams reaches the client.
  EXPECT_NE(report().find("inherited_fds=\n"), std::string::npos) << report();
  auto calls = login.Calls();
  ASSERT_FALSE(calls.empty());
  auto tickets = site.TicketsIssued();
  ASSERT_FALSE(tickets.empty());
  EXPECT_EQ(calls[0].rfind("SignIn ticket=" + tickets.back() + " magic=morrow", 0), 0u)
      << calls[0];

  // A second Play while the client runs changes nothing.
  auto err = game->Start(*cfg, *auth, log);
  EXPECT_EQ(err.Text(), "the game is already running");
  EXPECT_TRUE(err.Is(errAlreadyRunning));
  EXPECT_EQ(game->Running().status, "Playing");

  const std::string relay = logValue("login relay listening", "addr");
  const std::string tether = logValue("client started", "tether");
  ASSERT_FALSE(relay.empty());
  ASSERT_FALSE(tether.empty());
  EXPECT_EQ(logValue("client started", "relay"), relay);
  EXPECT_TRUE(listening(relay));
  EXPECT_FALSE(udpFree(std::stoi(tether)));
  EXPECT_EQ(exits, 0);

  release();
  ASSERT_TRUE(Eventually([&] { return exits == 1; }));
  now = game->Running();
  EXPECT_FALSE(now.running);
  EXPECT_EQ(now.status, "Ready");
  EXPECT_FALSE(game->Busy());
  EXPECT_FALSE(listening(relay));
  EXPECT_TRUE(udpFree(std::stoi(tether)));
  EXPECT_EQ(exits, 1);

  // The record of the start, and no ticket anywhere in the log.
  std::string text = logText();
  EXPECT_NE(text.find("via=\"the client directly\" command=\"[" + exe + " -LauncherTetherPort=" +
                      tether + " -OnlineServices=Morrow]\" env=[]"),
            std::string::npos)
      << text;
  // Exit code 0 is no error: the record has none.
  EXPECT_NE(text.find("msg=\"client exited\"\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("msg=\"client exited\" err="), std::string::npos) << text;
  for (const auto& t : tickets) EXPECT_EQ(text.find(t), std::string::npos);

  // The game can be played again.
  gameDir.Write("report", "");
  ASSERT_FALSE(game->Start(*cfg, *auth, log));
  ASSERT_TRUE(Eventually([&] { return !report().empty(); }));
  EXPECT_EQ(report().substr(0, 3), "ok\n") << report();
  ASSERT_TRUE(Eventually([&] { return exits == 2; }));
  EXPECT_EQ(game->Running().status, "Ready");
}

TEST_F(GameTest, AClientThatExitsAtOnce) {
  signIn();
  install({{"mode", "exit"}});
  ASSERT_FALSE(game->Start(*cfg, *auth, log));
  ASSERT_TRUE(Eventually([&] { return exits == 1; }));
  EXPECT_FALSE(game->Busy());
  EXPECT_EQ(game->Running().status, "Ready");
  EXPECT_FALSE(listening(logValue("login relay listening", "addr")));
  EXPECT_TRUE(udpFree(std::stoi(logValue("client started", "tether"))));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(exits, 1);
}

TEST_F(GameTest, AFailedPreparationOpensNothing) {
  signIn();
  install();
  game->setPrepare([](const Context&) { return Error::New("the patch does not apply"); });
  auto err = game->Start(*cfg, *auth, log);
  EXPECT_EQ(err.Text(), "the patch does not apply");
  EXPECT_EQ(game->Running().status, "Ready");
  EXPECT_FALSE(game->Busy());
  EXPECT_EQ(logText().find("login relay listening"), std::string::npos);
  EXPECT_EQ(site.http().Count(FakeAccountSite::kLaunchPath), 0u);
  EXPECT_EQ(report(), "");
  EXPECT_EQ(exits, 0);
}

TEST_F(GameTest, TheClientSearchAndTheSignInComeFirst) {
  install();
  // Signed out: the sign-in error, before any relay.
  auto err = game->Start(*cfg, *auth, log);
  EXPECT_TRUE(err.Is(errSignedOut)) << err.Text();
  EXPECT_EQ(logText().find("login relay listening"), std::string::npos);

  ASSERT_FALSE(cfg->change([](ConfigRecord& r) { r.ClientPath = "  "; }));
  EXPECT_EQ(game->Start(*cfg, *auth, log).Text(), "choose where Orunreach is installed");
  ASSERT_FALSE(cfg->change([&](ConfigRecord& r) { r.ClientPath = dir.path(); }));
  EXPECT_EQ(game->Start(*cfg, *auth, log).Text(),
            "no ORUClient-Win64-Shipping.exe found under " + dir.path());
  EXPECT_FALSE(game->Busy());
  EXPECT_EQ(game->Running().status, "Ready");
}

TEST_F(GameTest, AClientThatWillNotStartLeavesNothingOpen) {
  signIn();
  std::string exe = install();
  ASSERT_EQ(::chmod(exe.c_str(), 0644), 0);
  auto err = game->Start(*cfg, *auth, log);
  EXPECT_EQ(err.Text(), "the client would not start: exec " + exe + ": permission denied");
  EXPECT_FALSE(game->Busy());
  EXPECT_EQ(game->Running().status, "Ready");
  const std::string relay = logValue("login relay listening", "addr");
  ASSERT_FALSE(relay.empty());
  EXPECT_FALSE(listening(relay));
  EXPECT_EQ(exits, 0);
}

TEST_F(GameTest, AFailedTicketShowsWhileTheClientRuns) {
  signIn();
  install();
  // The start's own check gets a ticket; the client's fetches are refused.
  const std::string launch(FakeAccountSite::kLaunchPath);
  site.http().Queue("POST", launch, Reply::Json({{"ticket", "start-check"}}));
  for (int i = 0; i < 5; ++i) {
    site.http().Queue("POST", launch,
                      Reply::Json({{"error", "closed"}, {"message", "the realm is closed"}}, 503));
  }
  ASSERT_FALSE(game->Start(*cfg, *auth, log));
  ASSERT_TRUE(Eventually([&] { return !report().empty(); }));
  // The client got its replies without a ticket, and the login service
  // turned it away.
  EXPECT_NE(report().find("ticket_present=no"), std::string::npos) << report();
  EXPECT_EQ(report().substr(0, report().find('\n')),
            "error: SignIn: status 16: the launch ticket is not valid");
  auto now = game->Running();
  EXPECT_TRUE(now.running);
  EXPECT_EQ(now.status, "Sign-in failed: the realm is closed");
  EXPECT_NE(logText().find("msg=\"no launch ticket for the client\" err=\"the realm is closed\""),
            std::string::npos)
      << logText();

  release();
  ASSERT_TRUE(Eventually([&] { return exits == 1; }));
  EXPECT_EQ(game->Running().status, "Ready");
  EXPECT_NE(logText().find("msg=\"client exited\" err=\"exit status 1\""), std::string::npos);
}

// A Windows client started through each runner: fake Proton, umu-run and
// wine scripts (and a wrapper from the launch options) record how they were
// called, then run the stand-in client natively with the client's two
// arguments, so the whole Play goes through.
class RunnerGameTest : public GameTest {
 protected:
  RunnerGameTest() {
    env_.Set("HOME", dir / "home");
    // Only the test's own tools: this machine may have Wine installed.
    env_.Set("PATH", dir / "bin");
    for (const char* name : {"STEAM_DIR", "STEAM_EXTRA_COMPAT_TOOLS_PATHS", "GAMEID"}) {
      env_.Set(name, std::nullopt);
    }
    // The stand-in reads its settings from the environment when it runs
    // from elsewhere than the game folder.
    env_.Set("MORROW_STANDIN_REPORT", gameDir / "report");
  }

  std::string steamRoot() const { return dir / "home/.local/share/Steam"; }

  // A program that records its working folder, its arguments and the
  // launch environment to `record`, drops `skip` leading arguments and
  // runs what follows: the stand-in client beside the Windows client (in
  // the working folder) with the next two, or (with skip 0) the rest as a
  // command.
  void fake(const std::string& path, int skip) {
    std::string run = skip > 0 ? "shift " + std::to_string(skip) +
                                     "\nexec ./standin-client \"$1\" \"$2\"\n"
                               : "exec \"$@\"\n";
    std::string script =
        "#!/bin/sh\nPATH=/usr/bin:/bin\n{ echo \"$(basename \"$0\") in $(pwd)\"; for a in \"$@\"; do echo \"  $a\"; done;"
        " env | grep -E '^(STEAM_COMPAT_|WINEPREFIX|GAMEID|PROTONPATH|DXVK_HUD)' | sort; } >> \"" +
        (dir / "record") + "\"\n" + run;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << script;
    ::chmod(path.c_str(), 0755);
  }

  // A Windows client (no native program) under a game root.
  std::string windowsClient(const std::string& root) {
    std::string exe = root + "/Game/ORU/Binaries/Win64/ORUClient-Win64-Shipping.exe";
    std::filesystem::create_directories(std::filesystem::path(exe).parent_path());
    std::ofstream(exe) << "MZ\x90";
    std::filesystem::copy_file(testsupport::standinClientPath(),
                               std::filesystem::path(exe).parent_path() / "standin-client",
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_FALSE(cfg->change([&](ConfigRecord& r) { r.ClientPath = root; }));
    return exe;
  }

  // Plays once and waits for the client's end; the client's report.
  std::string play() {
    gameDir.Write("report", "");
    dir.Write("record", "");
    int before = exits;
    if (auto err = game->Start(*cfg, *auth, log)) return "start: " + err.Text();
    if (!Eventually([&] { return exits == before + 1; })) return "the client did not end";
    return report();
  }

  ScopedEnv env_;
};

TEST_F(RunnerGameTest, PlaysThroughProtonUmuAndWine) {
  signIn();
  const std::string tetherArg = "  -LauncherTetherPort=";

  // Steam's game, Steam's Proton, Steam's prefix.
  const std::string common = steamRoot() + "/steamapps/common";
  dir.Write("home/.local/share/Steam/steamapps/appmanifest_2310.acf",
            "\"AppState\" { \"appid\" \"2310\" \"installdir\" \"Orunreach\" }");
  std::string exe = windowsClient(common + "/Orunreach");
  fake(common + "/Proton 8.0/proton", 2);
  fake(common + "/Proton 9.0/proton", 2);
  std::string rep = play();
  EXPECT_EQ(rep.substr(0, 3), "ok\n") << rep;
  std::string rec = dir.Read("record");
  EXPECT_EQ(rec.substr(0, rec.find(tetherArg)),
            "proton in " + common + "/Orunreach/Game/ORU/Binaries/Win64\n  waitforexitandrun\n  " +
                exe + "\n")
      << rec;
  EXPECT_NE(rec.find("  -OnlineServices=Morrow\nSTEAM_COMPAT_CLIENT_INSTALL_PATH=" + steamRoot() +
                     "\nSTEAM_COMPAT_DATA_PATH=" + steamRoot() + "/steamapps/compatdata/2310\n"),
            std::string::npos)
      << rec;
  EXPECT_NE(rec.find(common + "/Orunreach"), std::string::npos);
  std::string text = logText();
  EXPECT_NE(text.find("via=\"Proton 9.0 (Steam)\" command=\"[" + common +
                      "/Proton 9.0/proton waitforexitandrun " + exe + " -LauncherTetherPort="),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("env=\"[STEAM_COMPAT_CLIENT_INSTALL_PATH=" + steamRoot() +
                      " STEAM_COMPAT_DATA_PATH=" + steamRoot() + "/steamapps/compatdata/2310]\""),
            std::string::npos)
      << text;

  // umu-launcher for a client outside Steam, in the companion's own prefix
  // (made on first use), wrapped as the launch options ask.
  exe = windowsClient(gameDir / "Orunreach");
  fake(dir / "bin/umu-run", 1);
  fake(dir / "bin/wrap", 0);
  const std::string prefix = dir / "data/MorrowCompanion/prefix";
  ASSERT_FALSE(cfg->change([](ConfigRecord& r) {
    r.LaunchOptions = "DXVK_HUD=fps wrap %command% -windowed";
  }));
  rep = play();
  EXPECT_EQ(rep.substr(0, 3), "ok\n") << rep;
  EXPECT_TRUE(std::filesystem::is_directory(prefix));
  rec = dir.Read("record");
  EXPECT_EQ(rec.substr(0, rec.find(tetherArg)),
            "wrap in " + gameDir / "Orunreach/Game/ORU/Binaries/Win64\n  " + (dir / "bin/umu-run") +
                "\n  " + exe + "\n")
      << rec;
  EXPECT_NE(rec.find("  -OnlineServices=Morrow\n  -windowed\nDXVK_HUD=fps\nGAMEID=0\nWINEPREFIX=" +
                     prefix + "\numu-run in "),
            std::string::npos)
      << rec;
  text = logText();
  EXPECT_NE(text.find("via=umu-launcher command=\"[" + (dir / "bin/wrap") + " " +
                      (dir / "bin/umu-run") + " " + exe),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("env=\"[WINEPREFIX=" + prefix + " GAMEID=0 DXVK_HUD=fps]\""),
            std::string::npos)
      << text;

  // Wine, chosen, with the player's prefix and no options.
  fake(dir / "bin/wine", 1);
  ASSERT_FALSE(cfg->change([&](ConfigRecord& r) {
    r.Runner = "wine";
    r.WinePrefix = dir / "wine prefix";
    r.LaunchOptions = "";
  }));
  rep = play();
  EXPECT_EQ(rep.substr(0, 3), "ok\n") << rep;
  rec = dir.Read("record");
  EXPECT_EQ(rec.substr(0, rec.find(tetherArg)),
            "wine in " + gameDir / "Orunreach/Game/ORU/Binaries/Win64\n  " + exe + "\n")
      << rec;
  EXPECT_NE(rec.find("  -OnlineServices=Morrow\nWINEPREFIX=" + (dir / "wine prefix") + "\n"),
            std::string::npos)
      << rec;

  // No ticket or token ever reaches the environment or the log.
  text = logText();
  for (const auto& t : site.TicketsIssued()) {
    EXPECT_EQ(text.find(t), std::string::npos);
    EXPECT_EQ(dir.Read("record").find(t), std::string::npos);
  }
}

TEST_F(RunnerGameTest, APlanningErrorStartsNothing) {
  signIn();
  windowsClient(gameDir / "Orunreach");
  bool prepared = false;
  game->setPrepare([&](const Context&) {
    prepared = true;
    return Error();
  });
  size_t launches = site.http().Count(FakeAccountSite::kLaunchPath);
  auto err = game->Start(*cfg, *auth, log);
  EXPECT_EQ(err.Text(),
            "no Wine, Proton or umu-launcher was found; choose how to start the game in Settings");
  EXPECT_FALSE(prepared);
  EXPECT_EQ(site.http().Count(FakeAccountSite::kLaunchPath), launches);
  EXPECT_EQ(logText().find("login relay listening"), std::string::npos);
  EXPECT_FALSE(game->Busy());
  EXPECT_EQ(game->Running().status, "Ready");
  EXPECT_EQ(exits, 0);
}

// The ticket cache of one start's data function, with a clock the test sets.
class SessionData : public ::testing::Test {
 protected:
  launcher::DataFunc make() {
    return sessionData(
        [this](const Context&) -> Result<std::string> {
          ++fetches;
          if (!fail.empty()) return core::Fail(Error::New(fail));
          return "ticket-" + std::to_string(fetches);
        },
        log, *game, "127.0.0.1:4711", std::make_shared<TicketCache>(), [this] { return now; });
  }
  std::shared_ptr<Game> game = newGame();
  core::Logger log;
  int64_t now = 1'700'000'000;
  int fetches = 0;
  std::string fail;
};

TEST_F(SessionData, ATicketIsFreshForSixtySeconds) {
  auto data = make();
  auto d = data();
  EXPECT_EQ(d.at("auth_token"), "ticket-1");
  EXPECT_EQ(d.at("auth_endpoint"), "127.0.0.1:4711");
  now += 60;
  EXPECT_EQ(data().at("auth_token"), "ticket-1");
  EXPECT_EQ(fetches, 1);
  now += 1;
  EXPECT_EQ(data().at("auth_token"), "ticket-2");
  EXPECT_EQ(fetches, 2);
  EXPECT_EQ(game->Running().status, "Ready");
}

TEST_F(SessionData, AFailedFetchKeepsTheOldTicketAndSaysSo) {
  auto data = make();
  fail = "sign in to Morrow first";
  EXPECT_EQ(data().at("auth_token"), "");
  EXPECT_EQ(game->Running().status, "Sign-in failed: sign in to Morrow first");
  // Nothing cached: the next request tries again at once.
  EXPECT_EQ(data().at("auth_token"), "");
  EXPECT_EQ(fetches, 2);

  fail.clear();
  EXPECT_EQ(data().at("auth_token"), "ticket-3");
  now += 61;
  fail = "account.morrow.example answered HTTP 500";
  EXPECT_EQ(data().at("auth_token"), "ticket-3");
  EXPECT_EQ(game->Running().status, "Sign-in failed: account.morrow.example answered HTTP 500");
  // The stale ticket is not refreshed by the failure: the next call asks again.
  EXPECT_EQ(data().at("auth_token"), "ticket-3");
  EXPECT_EQ(fetches, 5);
}

}  // namespace
}  // namespace morrow::companion
