// The road of a press of Play through the built companion and its page API:
// sign-in through the account site's authorize page, the realm's content
// built from the site's patch, the stand-in client started, its tether
// session and its gRPC login through the relay, its exit. The account site
// (with its downloads) is the fake site, signing manifests with the key
// pair this build trusts; the login service is the test one.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "companion/content_world.h"
#include "core/text.h"
#include "e2e/companion_process.h"
#include "support/fake_downloads.h"
#include "support/fake_site.h"
#include "support/standin.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using namespace morrow::testsupport;
using nlohmann::json;

class PlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string_view(MORROW_TEST_MANIFEST_KEY_FILE).empty()) {
      GTEST_SKIP() << "this build trusts a manifest key chosen at configure time, whose private "
                      "half the tests do not have";
    }
    downloads = std::make_unique<FakeDownloads>(site.http(), ManifestKey::Load(MORROW_TEST_MANIFEST_KEY_FILE));
    gameDir.Write(std::string(kContentDir) + "/" + std::string(kStockName), build.base);
    installStandinClient(gameDir, {{"report", gameDir / "report"}, {"linger", gameDir / "release"}});
    Publish(ContentManifest(build));
    downloads->ServeFile(std::string(kPatchPath), build.patch);
  }

  void Publish(const morrow::updates::Manifest& m) {
    auto doc = m.Marshal();
    ASSERT_TRUE(doc) << doc.error().Text();
    downloads->Publish(*doc);
  }

  void StartCompanion() {
    companion.Start({"-no-browser", "-site", site.origin(), "-login", login.address(),
                     "-login-plaintext", "-client", gameDir.path()});
    ASSERT_FALSE(companion.WaitForPage().empty()) << companion.Log();
  }

  // Signs in as the player's browser would: the page asks for the sign-in,
  // the browser follows the site's authorize page back to the companion.
  void SignIn() {
    ApiReply begun = companion.Api("POST", "/api/signin");
    ASSERT_EQ(begun.status, 200) << begun.body;
    EXPECT_EQ(begun.body["opened"], false);  // -no-browser: the page shows the link instead
    const std::string link = begun.body["url"];
    ASSERT_TRUE(link.starts_with(site.origin() + std::string(FakeAccountSite::kAuthorizePath))) << link;

    morrow::companion::HttpRequest authorize;
    authorize.url = link;
    std::string back;
    ASSERT_EQ(Companion::Fetch(authorize, &back).status, 302);
    ASSERT_TRUE(back.starts_with("http://127.0.0.1:")) << back;
    code = ParseQueryValue(back, "code");
    ASSERT_FALSE(code.empty()) << back;

    morrow::companion::HttpRequest callback;
    callback.url = back;
    ApiReply done = Companion::Fetch(callback);
    ASSERT_EQ(done.status, 200);
    EXPECT_NE(done.body.get<std::string>().find("You are signed in."), std::string::npos);

    json state = companion.Api("GET", "/api/state").body;
    EXPECT_EQ(state["signedIn"], true);
    EXPECT_EQ(state["account"], "Tester");
    EXPECT_EQ(state["flash"], "You are signed in. You can close this tab and return to the companion.");
  }

  // Presses Play; the answer comes once the client runs.
  void Play() {
    ApiReply played = companion.Api("POST", "/api/play");
    ASSERT_EQ(played.status, 200) << played.body;
    EXPECT_EQ(played.body["status"], "Playing");
    EXPECT_EQ(played.body["playing"], true);
    EXPECT_EQ(played.body["busy"], true);
    // The client reached the login service through the tether and the relay.
    ASSERT_TRUE(Eventually([&] { return !gameDir.Read("report").empty(); }, 30s)) << "no report";
    EXPECT_TRUE(gameDir.Read("report").starts_with("ok\n")) << gameDir.Read("report");
    auto calls = login.Calls();
    auto tickets = site.TicketsIssued();
    ASSERT_FALSE(calls.empty());
    ASSERT_FALSE(tickets.empty());
    EXPECT_TRUE(calls[0].starts_with("SignIn ticket=" + tickets.back() + " magic=")) << calls[0];
  }

  // Lets the client exit and waits for the companion to be ready again.
  void ClientExits() {
    gameDir.Write("release", "");
    json state = companion.WaitForState([](const json& s) { return s.value("status", "") == "Ready"; });
    EXPECT_EQ(state["status"], "Ready");
    EXPECT_EQ(state["playing"], false);
    EXPECT_EQ(state["busy"], false);
  }

  void Quit() {
    EXPECT_EQ(companion.Api("POST", "/api/quit").status, 200);
    EXPECT_EQ(companion.Wait(), 0);
    EXPECT_FALSE(home.Exists(configFile("instance.url")));
  }

  std::string ContentFile() const {
    return gameDir.Read(std::string(kContentDir) + "/" + std::string(kContentName));
  }

  // Secrets that passed through the companion: none may reach its log
  // (the page key only as part of the page address in the start record).
  void ExpectNoSecretsIn(const std::string& log) {
    std::vector<std::string> secrets = {code, site.LastAccessToken(), site.LastRefreshToken()};
    for (const auto& t : site.TicketsIssued()) secrets.push_back(t);
    const std::string seal = home.Read("data/MorrowCompanion/seal.key");
    ASSERT_FALSE(seal.empty());
    secrets.push_back(morrow::core::Hex(seal));
    secrets.push_back(morrow::core::Base64(seal));
    for (const auto& s : secrets) {
      ASSERT_GE(s.size(), 16u);
      EXPECT_EQ(log.find(s), std::string::npos) << "the log holds " << s;
    }
    size_t keys = 0;
    for (size_t at = log.find(companion.key()); at != std::string::npos; at = log.find(companion.key(), at + 1)) {
      ++keys;
    }
    EXPECT_EQ(keys, 1u);
    EXPECT_NE(log.find("page=\"" + companion.page() + "\""), std::string::npos);
  }

  static std::string ParseQueryValue(const std::string& url, const std::string& name) {
    for (auto& [k, v] : ParseQuery(url.substr(url.find('?') + 1)))
      if (k == name) return v;
    return {};
  }

  TempDir home;
  TempDir gameDir;
  ContentBuild build = MakeBuild(192 * 1024, 11);
  FakeAccountSite site;
  std::unique_ptr<FakeDownloads> downloads;
  StandinLogin login;
  Companion companion{home};
  std::string code;  // the sign-in's authorization code
};

TEST_F(PlayTest, TheWholeRoadOfPlay) {
  StartCompanion();
  json state = companion.Api("GET", "/api/state").body;
  EXPECT_EQ(state["signedIn"], false);
  EXPECT_EQ(state["status"], "Ready");
  EXPECT_EQ(state["platform"], "linux");
  EXPECT_EQ(state["closeAfterGame"], false);  // no window here

  SignIn();
  Play();
  // The content was built from the site's patch, downloaded once.
  EXPECT_TRUE(ContentFile() == build.target) << "the content file is not release 7's";
  EXPECT_EQ(site.http().Count(kPatchPath), 1u);
  state = companion.Api("GET", "/api/state").body;
  EXPECT_EQ(state["updates"]["contentVersion"], "7");
  EXPECT_EQ(state["updates"]["content"]["state"], "ready") << state;

  // A second Play while the client runs changes nothing.
  ApiReply again = companion.Api("POST", "/api/play");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body["message"], "the game is already running");

  ClientExits();
  const std::string log = companion.ReadLog();
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(msg="client started" )"))) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(msg="client exited"\n)"))) << log;
  Quit();
  ExpectNoSecretsIn(companion.ReadLog());
}

TEST_F(PlayTest, NothingIsRebuiltUnderTheRunningClient) {
  // The updater's first check (at start) is held at the site until the
  // client runs; by then a newer content release is published.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int held = 0;
  };
  auto gate = std::make_shared<Gate>();
  auto v7 = ContentManifest(build);
  std::string doc7 = *v7.Marshal();
  ContentBuild next = MakeBuild(192 * 1024, 11);
  next.target += "8";
  next.patch = "never fetched";
  auto v8 = ContentManifest(next, "8", "2025-03-02T12:00:00Z");
  std::string doc8 = *v8.Marshal();
  const ManifestKey& key = downloads->key();
  site.http().Route("GET", std::string(FakeDownloads::kManifestPath), [=](const Request&) {
    std::unique_lock lock(gate->mu);
    if (gate->held++ == 0) gate->cv.wait_for(lock, 12s, [&] { return gate->open; });
    return Reply::Text(gate->open ? doc8 : doc7, "application/json");
  });
  site.http().Route("GET", std::string(FakeDownloads::kSignaturePath), [=](const Request&) {
    std::lock_guard lock(gate->mu);
    return Reply::Text(key.Sign(gate->open ? doc8 : doc7));
  });

  StartCompanion();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(gate->mu);
    return gate->held == 1;
  }));
  SignIn();
  Play();  // its own check gets content 7 and builds it
  EXPECT_TRUE(ContentFile() == build.target) << "the content file is not release 7's";

  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  // The held check adopts release 8 while the client runs...
  json state = companion.WaitForState([](const json& s) {
    return s.value("/updates/contentVersion"_json_pointer, "") == "8";
  });
  EXPECT_EQ(state["updates"]["contentVersion"], "8") << state;
  EXPECT_EQ(state["playing"], true);
  // ...and a content check asked for from the page is refused.
  ApiReply check = companion.Api("POST", "/api/content/check");
  EXPECT_EQ(check.status, 400);
  EXPECT_EQ(check.body["message"], "close Orunreach first");

  ClientExits();
  // Nothing of release 8 was fetched or built.
  EXPECT_TRUE(ContentFile() == build.target) << "the content file is not release 7's";
  EXPECT_EQ(site.http().Count("/downloads/patches/content-8.patch"), 0u);
  EXPECT_EQ(site.http().Count(kPatchPath), 1u);
  EXPECT_FALSE(gameDir.Exists(std::string(kContentDir) + "/" + std::string(kContentName) + ".tmp"));
  Quit();
  ExpectNoSecretsIn(companion.ReadLog());
}

}  // namespace
