// The single-instance guard: the claim against another holder of the mutex
// (held here through a second open of the same lock file, which excludes
// as another process would), the address file's acceptance rule, and the
// probe against a real HTTP server on 127.0.0.1.
#include "companion/instance.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/fake_site.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace morrow::companion {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::FakeSite;
using testsupport::Reply;
using testsupport::ScopedEnv;
using testsupport::TempDir;

const std::string kPage = "http://127.0.0.1:5000/?k=" + std::string(48, 'a');

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// A claim's world: the session's runtime folder for the lock file, the
// configuration folder for the address file, and a probe that counts.
class InstanceTest : public ::testing::Test {
 protected:
  // Another companion holding the mutex.
  platform::InstanceMutex holdMutex() {
    auto m = platform::createInstanceMutex(kInstanceName, "");
    EXPECT_TRUE(m && m->Held());
    return std::move(*m);
  }

  InstanceClaim claim(std::chrono::milliseconds wait, bool answer = true) {
    return claimInstance(kInstanceName, urlFile, wait, [this, answer](const std::string& a) {
      probed.push_back(a);
      return answer;
    });
  }

  TempDir tmp;
  ScopedEnv runtime{"XDG_RUNTIME_DIR", tmp / "run"};
  const std::string urlFile = tmp / "config/MorrowCompanion/instance.url";
  std::vector<std::string> probed;
};

TEST_F(InstanceTest, TheFirstCompanionHoldsAtOnceAndReplacesAStaleAddress) {
  // Left by a companion that was killed: it is neither read nor probed.
  tmp.Write("config/MorrowCompanion/instance.url", "http://127.0.0.1:9/?k=old\n");
  auto start = Clock::now();
  InstanceClaim c = claim(10s);
  EXPECT_LT(Clock::now() - start, 1s);
  ASSERT_TRUE(c.guard);
  EXPECT_TRUE(c.guard->Guarded());
  EXPECT_EQ(c.running, "");
  EXPECT_FALSE(c.err) << c.err.Text();
  EXPECT_TRUE(probed.empty());

  ASSERT_FALSE(c.guard->Publish(kPage));
  EXPECT_EQ(tmp.Read("config/MorrowCompanion/instance.url"), kPage + "\n");
  EXPECT_EQ(modeOf(urlFile), 0600u);
  EXPECT_FALSE(tmp.Exists("config/MorrowCompanion/instance.url.tmp"));
  // A later launch that finds the mutex taken hands over to this page.
  EXPECT_EQ(claim(0ms).running, kPage);

  c.guard->Release();
  EXPECT_FALSE(c.guard->Guarded());
  EXPECT_FALSE(tmp.Exists("config/MorrowCompanion/instance.url"));
  c.guard->Release();  // once is enough
  // The mutex is free again.
  InstanceClaim next = claim(0ms);
  EXPECT_TRUE(next.guard->Guarded());
}

TEST_F(InstanceTest, PublishMakesAnOwnerOnlyFolder) {
  InstanceClaim c = claim(0ms);
  ASSERT_TRUE(c.guard->Guarded());
  ASSERT_FALSE(c.guard->Publish(kPage));
  EXPECT_EQ(modeOf(tmp / "config/MorrowCompanion"), 0700u);
  EXPECT_EQ(modeOf(tmp / "run"), 0700u);
}

TEST_F(InstanceTest, WhileAnotherHoldsTheMutexOnlyAnAnsweringPageOfOursHandsOver) {
  const std::string good = "http://127.0.0.1:5000/?k=abc";
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no address file
    bool answers;
    bool handsOver;
    bool probes;
  } cases[] = {
      {"no file", std::nullopt, true, false, false},
      {"empty file", "", true, false, false},
      {"not on 127.0.0.1", "http://192.168.1.20:5000/?k=abc\n", true, false, false},
      {"https", "https://127.0.0.1:5000/?k=abc\n", true, false, false},
      {"no key", "http://127.0.0.1:5000/\n", true, false, false},
      {"a page that does not answer", good + "\n", false, false, true},
      {"a page that answers", good + "\n", true, true, true},
      {"trimmed", "  " + good + "\r\n", true, true, true},
  };
  auto other = holdMutex();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(urlFile.c_str());
    if (c.file) tmp.Write("config/MorrowCompanion/instance.url", *c.file);
    probed.clear();
    // No wait at all: the probe still runs once.
    InstanceClaim got = claim(0ms, c.answers);
    EXPECT_EQ(!probed.empty(), c.probes);
    if (c.probes) {
      EXPECT_EQ(probed[0], good);
    }
    if (c.handsOver) {
      EXPECT_FALSE(got.guard);
      EXPECT_EQ(got.running, good);
      EXPECT_FALSE(got.err);
    } else {
      ASSERT_TRUE(got.guard);
      EXPECT_FALSE(got.guard->Guarded());
      EXPECT_EQ(got.running, "");
      EXPECT_EQ(got.err.Text(),
                "another companion holds the single-instance mutex but its page does not answer");
      EXPECT_TRUE(got.err.Is(errInstanceSilent));
    }
  }
}

TEST_F(InstanceTest, ASilentHolderIsWaitedForUntilTheDeadline) {
  auto other = holdMutex();
  tmp.Write("config/MorrowCompanion/instance.url", kPage + "\n");
  auto start = Clock::now();
  InstanceClaim c = claim(700ms, false);
  auto took = Clock::now() - start;
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 1500ms);
  // Polled every 200 ms: at the start, 200, 400, 600 and once past 700
  // (fewer when the machine is slow to wake the sleeper, never more).
  EXPECT_GE(probed.size(), 3u);
  EXPECT_LE(probed.size(), 5u);
  EXPECT_TRUE(c.err.Is(errInstanceSilent));

  // Unguarded: the address is remembered, nothing is written or removed.
  ASSERT_FALSE(c.guard->Publish("http://127.0.0.1:6000/?k=new"));
  EXPECT_EQ(tmp.Read("config/MorrowCompanion/instance.url"), kPage + "\n");
  c.guard->Release();
  EXPECT_EQ(tmp.Read("config/MorrowCompanion/instance.url"), kPage + "\n");
}

TEST_F(InstanceTest, AWaitingLaunchFollowsTheHolderAsItStartsOrEnds) {
  // The holder ends during the wait: the next pass takes the mutex.
  {
    auto other = std::make_unique<platform::InstanceMutex>(holdMutex());
    std::thread ends([&] {
      std::this_thread::sleep_for(300ms);
      other->Close();
    });
    auto start = Clock::now();
    InstanceClaim c = claim(10s, false);
    ends.join();
    EXPECT_LT(Clock::now() - start, 1500ms);
    EXPECT_TRUE(c.guard->Guarded());
    EXPECT_FALSE(c.err);
  }
  // The holder is still starting: its address appears during the wait.
  {
    ::unlink(urlFile.c_str());
    auto other = holdMutex();
    std::thread publishes([&] {
      std::this_thread::sleep_for(300ms);
      tmp.Write("config/MorrowCompanion/instance.url", kPage + "\n");
    });
    InstanceClaim c = claim(10s);
    publishes.join();
    EXPECT_FALSE(c.guard);
    EXPECT_EQ(c.running, kPage);
  }
}

TEST_F(InstanceTest, ReleaseLeavesANewerCompanionsAddressAlone) {
  InstanceClaim c = claim(0ms);
  ASSERT_FALSE(c.guard->Publish(kPage));
  const std::string newer = "http://127.0.0.1:6000/?k=newer\n";
  tmp.Write("config/MorrowCompanion/instance.url", newer);
  c.guard->Release();
  EXPECT_FALSE(c.guard->Guarded());
  EXPECT_EQ(tmp.Read("config/MorrowCompanion/instance.url"), newer);
}

TEST_F(InstanceTest, AnAddressThatCannotBeWrittenIsAnErrorButTheGuardHolds) {
  tmp.Write("config", "a file where the folder should be");
  InstanceClaim c = claim(0ms);
  ASSERT_TRUE(c.guard->Guarded());  // the lock file lives in the runtime folder
  core::Error err = c.guard->Publish(kPage);
  EXPECT_EQ(err.Text(), "mkdir " + (tmp / "config") + ": not a directory");
  EXPECT_TRUE(c.guard->Guarded());
}

TEST_F(InstanceTest, AMutexThatCannotBeMadeLeavesTheCompanionUnguarded) {
  tmp.Write("run", "a file where the runtime folder should be");
  InstanceClaim c = claim(10s);
  ASSERT_TRUE(c.guard);
  EXPECT_FALSE(c.guard->Guarded());
  EXPECT_EQ(c.running, "");
  EXPECT_EQ(c.err.Text(), "the single-instance mutex: mkdir " + (tmp / "run") + ": not a directory");
  EXPECT_TRUE(probed.empty());
  EXPECT_FALSE(c.guard->Publish(kPage));
  EXPECT_FALSE(tmp.Exists("config/MorrowCompanion/instance.url"));
}

TEST_F(InstanceTest, WithoutARuntimeFolderTheLockLivesBesideTheAddressFile) {
  ScopedEnv none("XDG_RUNTIME_DIR", std::nullopt);
  InstanceClaim c = claim(0ms);
  ASSERT_TRUE(c.guard->Guarded());
  EXPECT_TRUE(tmp.Exists("config/MorrowCompanion/MorrowCompanion.lock"));
  EXPECT_FALSE(claim(0ms).guard->Guarded());
}

TEST(ReadInstanceURL, AcceptsOnlyAKeyedPageOnTheLoopbackAddress) {
  struct Case {
    std::string file;
    std::string want;
  } cases[] = {
      {"http://127.0.0.1:5000/?k=abc\n", "http://127.0.0.1:5000/?k=abc"},
      {" \t http://127.0.0.1:5000/?k=abc \r\n\n", "http://127.0.0.1:5000/?k=abc"},
      {"HTTP://127.0.0.1:5000/?k=abc", "HTTP://127.0.0.1:5000/?k=abc"},
      {"http://127.0.0.1:5000/?a=1&k=a%20b", "http://127.0.0.1:5000/?a=1&k=a%20b"},
      // Userinfo is not part of the host: the page is still on 127.0.0.1.
      {"http://someone@127.0.0.1:5000/?k=abc", "http://someone@127.0.0.1:5000/?k=abc"},
      {"https://127.0.0.1:5000/?k=abc", ""},
      {"ftp://127.0.0.1:5000/?k=abc", ""},
      {"http://localhost:5000/?k=abc", ""},
      {"http://127.0.0.1/?k=abc", ""},
      {"http://127.0.0.10:5000/?k=abc", ""},
      {"http://127.0.0.1.evil.example:5000/?k=abc", ""},
      {"http://127.0.0.1:5000@evil.example/?k=abc", ""},
      {"http://[::1]:5000/?k=abc", ""},
      {"http://evil.example/?u=http://127.0.0.1:5000/&k=abc", ""},
      {"//127.0.0.1:5000/?k=abc", ""},
      {"http://127.0.0.1:5000/", ""},
      {"http://127.0.0.1:5000/?k=", ""},
      {"http://127.0.0.1:5000/?k=&k=abc", ""},
      {"http://127.0.0.1:5000/?key=abc", ""},
      {"http://127.0.0.1:5000/?k=abc http://127.0.0.1:6000/?k=def", ""},
      {"http://127.0.0.1:5000/?k=abc\nhttp://127.0.0.1:6000/?k=def", ""},
      {"", ""},
      {"\n", ""},
      // Larger than any address: not read at all.
      {"http://127.0.0.1:5000/?k=abc" + std::string(kInstanceFileLimit, ' '), ""},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    tmp.Write("instance.url", c.file);
    EXPECT_EQ(readInstanceURL(tmp / "instance.url"), c.want) << c.file;
  }
  EXPECT_EQ(readInstanceURL(tmp / "missing.url"), "");
  EXPECT_EQ(readInstanceURL(tmp.path()), "");  // a folder
}

// The probe against a real server standing in for a running page.
class Probe : public ::testing::Test {
 protected:
  std::string address(std::string_view key = "k3y") const {
    return "http://127.0.0.1:" + std::to_string(site.port()) + "/?k=" + std::string(key);
  }
  FakeSite site;
  ScopedEnv noProxy_{"no_proxy", std::nullopt};
};

TEST_F(Probe, CountsOnlyACompanionsStateAnsweredInTime) {
  const std::string big = R"({"version":"2.0.1","pad":")" + std::string(kPageProbeBodyLimit, 'x') + "\"}";
  Reply hangUp;
  hangUp.hangUp = true;
  struct Case {
    const char* name;
    Reply reply;
    bool want;
  } cases[] = {
      {"a companion", Reply::Json({{"version", "2.0.1"}, {"status", "Ready"}}), true},
      {"member name in another case", Reply::Json({{"Version", "dev"}}), true},
      {"empty version", Reply::Json({{"version", ""}}), false},
      {"version not text", Reply::Json({{"version", 2}}), false},
      {"no version", Reply::Json(nlohmann::json::object()), false},
      {"an array", Reply::Json(nlohmann::json::array({"version"})), false},
      {"not JSON", Reply::Text("version=2.0.1"), false},
      {"refused", Reply::Json({{"version", "2.0.1"}}, 403), false},
      {"redirected", Reply::Redirect("/elsewhere"), false},
      {"too large", Reply::Text(big, "application/json"), false},
      {"hung up", hangUp, false},
  };
  site.Serve("GET", "/elsewhere", Reply::Json({{"version", "2.0.1"}}));
  for (const auto& c : cases) {
    site.Serve("GET", "/api/state", c.reply);
    site.ClearReceived();
    EXPECT_EQ(pageAnswers(address()), c.want) << c.name;
    auto got = site.Received("/api/state");
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].target, "/api/state") << c.name;
    EXPECT_EQ(got[0].Header("X-Companion-Key"), "k3y") << c.name;
    EXPECT_EQ(got[0].Header("Host"), "127.0.0.1:" + std::to_string(site.port())) << c.name;
    EXPECT_EQ(site.Count("/elsewhere"), 0u) << c.name;
  }
}

TEST_F(Probe, GivesUpAfterTwoSeconds) {
  site.Serve("GET", "/api/state", [] {
    Reply r = Reply::Json({{"version", "2.0.1"}});
    r.delay = 5s;
    return r;
  }());
  auto start = Clock::now();
  EXPECT_FALSE(pageAnswers(address()));
  auto took = Clock::now() - start;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3s);
}

TEST_F(Probe, AsksNothingButAPageOfOursDirectly) {
  site.Serve("GET", "/api/state", Reply::Json({{"version", "2.0.1"}}));
  // A proxy from the environment is not used.
  FakeSite proxy;
  ScopedEnv env("http_proxy", proxy.origin());
  env.Set("all_proxy", proxy.origin());
  EXPECT_TRUE(pageAnswers(address()));
  EXPECT_EQ(proxy.Received().size(), 0u);

  // Addresses the address file would not accept are not asked at all.
  site.ClearReceived();
  const std::string port = std::to_string(site.port());
  for (const std::string& a : {"http://localhost:" + port + "/?k=k3y", "http://127.0.0.1:" + port + "/",
                               "https://127.0.0.1:" + port + "/?k=k3y", std::string("not a url")}) {
    EXPECT_FALSE(pageAnswers(a)) << a;
  }
  EXPECT_EQ(site.Received().size(), 0u);

  // Nothing listening.
  const std::string closed = "http://127.0.0.1:" + std::to_string(proxy.port()) + "/?k=k3y";
  proxy.Stop();
  EXPECT_FALSE(pageAnswers(closed));
}

}  // namespace
}  // namespace morrow::companion
