// Crash safety of the installation, with real kills: a child process runs
// the installation and is killed with SIGKILL at a random moment; the
// content file must then be the old file, absent (when there was none), or
// the complete new file, and the next run must end "ready" with the right
// digest.
//
// MORROW_CRASH_TRIALS sets the number of kills (default 20); run it with a
// few hundred by hand after touching the installation:
//   MORROW_CRASH_TRIALS=300 ./companion_content_crash_test
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <thread>

#include "companion/content_world.h"
#include "companion/updater.h"

namespace morrow::companion {
namespace {

using core::Context;
using testsupport::ContentWorld;
using testsupport::Exists;
using testsupport::ReadAll;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string Env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

// Child: one installation, as a press of Play runs it.
TEST(ChildRole, DISABLED_Install) {
  ConfigRecord rec;
  rec.Site = Env("MORROW_TEST_SITE");
  rec.ClientPath = Env("MORROW_TEST_ROOT");
  auto cfg = std::make_shared<Config>(Env("MORROW_TEST_CONFIG"), rec);
  core::Logger log;
  UpdaterOptions o;
  o.key = Env("MORROW_TEST_KEY");
  o.version = "2.0.1";
  o.timing = testsupport::FastTiming();
  auto u = newUpdater(cfg, log, o);
  ASSERT_TRUE(u);
  ASSERT_EQ(::write(1, "start\n", 6), 6);
  Error err = (*u)->Prepare(Context::Background());
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(::write(1, "done\n", 5), 5);
}

TEST(CrashSafety, AKilledInstallationLeavesTheOldFileNoneOrTheNewOne) {
  int trials = 20;
  if (auto n = Env("MORROW_CRASH_TRIALS"); !n.empty()) trials = std::stoi(n);
  // Large enough that downloading, building and verifying each take a
  // while, so the kills land in all of them.
  ContentWorld w(4 * 1024 * 1024, 11);
  w.Publish();
  const std::string old = testsupport::PseudoRandom(2 * 1024 * 1024, 99);
  const std::string newSHA = w.manifest.Content.Target.SHA256;
  const std::vector<std::string> env = {"MORROW_TEST_SITE=" + w.http.origin(),
                                        "MORROW_TEST_ROOT=" + w.root,
                                        "MORROW_TEST_CONFIG=" + w.configDir + "/config.json",
                                        "MORROW_TEST_KEY=" + w.site.key().publicKey()};

  // One run to the end tells how long an installation takes from its start.
  Clock::duration full;
  {
    testsupport::ChildTest child("ChildRole.DISABLED_Install", env);
    ASSERT_TRUE(child.WaitForLine("start"));
    auto t0 = Clock::now();
    ASSERT_TRUE(child.WaitForLine("done"));
    full = Clock::now() - t0;
    int status = child.Wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(testsupport::Sha256Hex(ReadAll(w.target)), newSHA);
  }

  const uint64_t seed = std::random_device()();
  std::mt19937_64 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::map<std::string, int> outcomes;
  for (int trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const bool withOld = trial % 2 == 0;
    if (withOld) {
      testsupport::WriteFile(w.target, old);
    } else {
      ::unlink(w.target.c_str());
    }
    // Half of the runs download the patch again, some lose the record.
    if (rng() % 2) ::unlink(w.PatchCachePath().c_str());
    if (rng() % 3 == 0) ::unlink((w.updatesDir + "/content-state.json").c_str());

    testsupport::ChildTest child("ChildRole.DISABLED_Install", env);
    ASSERT_TRUE(child.WaitForLine("start"));
    auto span = std::chrono::duration_cast<std::chrono::microseconds>(full * 11 / 10).count();
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % (span + 1)));
    child.Kill(SIGKILL);
    child.Wait();

    if (!Exists(w.target)) {
      EXPECT_FALSE(withOld) << "the old content file vanished";
      ++outcomes["absent"];
    } else {
      const std::string bytes = ReadAll(w.target);
      if (withOld && bytes == old) {
        ++outcomes["old"];
      } else {
        EXPECT_EQ(testsupport::Sha256Hex(bytes), newSHA)
            << "a partial content file of " << bytes.size() << " bytes";
        ++outcomes["new"];
      }
    }

    auto u = w.NewUpdater();
    auto m = u->Refresh(Context::Background());
    ASSERT_TRUE(m) << m.error().Text();
    Error err = u->EnsureContent(Context::Background(), *m);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(u->Status()["content"]["state"], "ready");
    EXPECT_EQ(testsupport::Sha256Hex(ReadAll(w.target)), newSHA);
  }
  std::string summary;
  for (const auto& [k, n] : outcomes) summary += k + "=" + std::to_string(n) + " ";
  std::printf(
      "%d kills within %lld ms of the start: %s\n", trials,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(full).count()),
      summary.c_str());
}

}  // namespace
}  // namespace morrow::companion
