// The stand-in game client against the real serve loop and the test login
// service: the tether exchange a client makes, with lost datagrams, and its
// gRPC sign-in with the ticket of the launch data.
#include <sys/wait.h>

#include <atomic>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "build_config.h"
#include "core/context.h"
#include "launcher/data.h"
#include "launcher/serve.h"
#include "platform/udp_socket.h"
#include "support/standin.h"
#include "support/temp_dir.h"

namespace morrow::launcher {
namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::StandinLogin;
using testsupport::TempDir;

class Standin : public ::testing::Test {
 protected:
  // Serves the tether with launch data pointing straight at the login
  // service, runs the client to its end and returns its exit code.
  int runClient(const std::map<std::string, std::string>& settings, std::string ticket) {
    auto sock = platform::UdpSocket::Listen("127.0.0.1", 0);
    EXPECT_TRUE(sock);
    auto ctx = core::Context::WithCancel(core::Context::Background());
    auto serve = std::async(std::launch::async, [&] {
      return ServeFunc(ctx, *sock, [&] {
        ++dataCalls_;
        // The test login service expects this build's metadata word.
        return Data(login_.address(), ticket,
                    {.metadataWord = std::string(build::metadataWord),
                     .antiCheatProduct = std::string(build::antiCheatProduct),
                     .antiCheatSandbox = std::string(build::antiCheatSandbox)});
      }, nullptr);
    });
    auto conf = settings;
    conf["report"] = game_ / "report";
    std::string exe = testsupport::installStandinClient(game_, conf);
    std::string dir = exe.substr(0, exe.rfind('/'));
    int code = -1;
    {
      Child client({exe, "-LauncherTetherPort=" + std::to_string((*sock)->port()),
                    "-OnlineServices=Morrow"},
                   {}, false, dir);
      auto st = client.Wait(60s);
      EXPECT_TRUE(st) << "the client did not end";
      if (st && WIFEXITED(*st)) code = WEXITSTATUS(*st);
    }
    ctx.Cancel();
    EXPECT_FALSE(serve.get());
    return code;
  }
  std::string report() const { return game_.Read("report"); }

  StandinLogin login_;
  TempDir game_;
  std::atomic<int> dataCalls_{0};
};

TEST_F(Standin, SignsInWithTheLaunchTicket) {
  EXPECT_EQ(runClient({}, "ticket-7"), 0) << report();
  EXPECT_EQ(report().substr(0, 3), "ok\n") << report();
  // open session, connection info, close session
  EXPECT_EQ(dataCalls_, 3);
  auto calls = login_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].rfind("SignIn ticket=ticket-7 magic=morrow user-agent=ORU/1.0", 0), 0u)
      << calls[0];
  EXPECT_EQ(calls[1], "News session=session-1 count=3");
}

TEST_F(Standin, RecoversFromLostDatagramsBothWays) {
  // Outgoing: the connect datagram (0) and the session request (1); incoming:
  // the connect reply (0) and the first data reply.
  EXPECT_EQ(runClient({{"lose_send", "0,1,4"}, {"lose_recv", "0,2,5"}}, "ticket-7"), 0)
      << report();
  EXPECT_EQ(report().substr(0, 3), "ok\n") << report();
  EXPECT_NE(report().find("resends="), std::string::npos);
  EXPECT_EQ(report().find("resends=0\n"), std::string::npos) << report();
  // Each request reached the handler once, resends or not.
  EXPECT_EQ(dataCalls_, 3);
}

TEST_F(Standin, AnEmptyTicketIsRefusedByTheLoginService) {
  EXPECT_EQ(runClient({}, ""), 1);
  EXPECT_EQ(report().substr(0, report().find('\n')),
            "error: SignIn: status 16: the launch ticket is not valid");
}

TEST_F(Standin, ExitsAtOnceWhenToldTo) {
  EXPECT_EQ(runClient({{"mode", "exit"}}, "ticket-7"), 0);
  EXPECT_EQ(dataCalls_, 0);
  EXPECT_EQ(report(), "");
}

}  // namespace
}  // namespace morrow::launcher
