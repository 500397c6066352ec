// The update check: fetching, verifying, caching and adopting the manifest,
// the offline fallback, the companion release offer and the hourly task.
#include "companion/updater.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "companion/content_world.h"
#include "platform/file.h"

namespace morrow::companion {
namespace {

using core::Context;
using testsupport::ContentWorld;
using testsupport::FakeDownloads;
using testsupport::FakeSite;
using testsupport::Reply;
using namespace std::chrono_literals;

// Serializes a manifest the way the site serves it. A marshal failure fails the calling test but
// still returns an empty string, so the caller can go on.
std::string Marshal(const updates::Manifest& m) {
  auto doc = m.Marshal();
  EXPECT_TRUE(doc) << doc.error().Text();
  return doc ? *doc : std::string();
}

// Dereferences the parse result without checking it, so it is only for timestamp literals the test
// knows to be well formed.
updates::Timestamp At(std::string_view text) { return *updates::parseTimestamp(text); }

// Polls until pred holds or 10 s pass.
template <class Pred>
bool Eventually(Pred pred) {
  // 1000 rounds of 10 ms make the 10 s budget. The extra pred() after the loop gives one last look
  // at the deadline, so a condition that came true during the final sleep still counts.
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// Default options must construct, so the key built into the updater decodes. Its updates folder is
// the "updates" subfolder of the config folder.
TEST(NewUpdater, TheBuiltInKeyDecodes) {
  ContentWorld w;
  auto u = newUpdater(w.cfg, w.log);
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ((*u)->dir(), w.configDir + "/updates");
}

TEST(NewUpdater, AnUndecodableKeyIsAnError) {
  ContentWorld w;
  // Three different malformed keys all get the same message. "AAAA" is valid base64 but decodes to
  // 3 bytes, far short of the 32 an Ed25519 public key needs.
  for (std::string key :
       std::vector<std::string>{"not base64!", "AAAA", std::string(44, 'A') + "=="}) {
    UpdaterOptions o;
    o.key = key;
    auto u = newUpdater(w.cfg, w.log, o);
    ASSERT_FALSE(u) << key;
    EXPECT_EQ(u.error().Text(), "not a base64 Ed25519 public key");
  }
}

TEST(ManifestURL, TrailingSlashesOfTheSiteAreDropped) {
  ContentWorld w;
  auto u = w.NewUpdater();
  // No slash, one slash or several slashes all give one URL, with no doubled slash before
  // "downloads". change() returns an error only on failure, hence ASSERT_FALSE.
  for (std::string suffix : {"", "/", "///"}) {
    ASSERT_FALSE(w.cfg->change([&](ConfigRecord& r) { r.Site = w.http.origin() + suffix; }));
    EXPECT_EQ(u->manifestURL(), w.http.origin() + "/downloads/manifest.json") << suffix;
  }
}

TEST(Refresh, FetchesVerifiesCachesAndAdopts) {
  ContentWorld w;
  w.Publish();
  auto u = w.NewUpdater();
  auto m = u->Refresh(Context::Background());
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(*m, w.manifest);
  EXPECT_EQ(u->currentManifest(), w.manifest);
  // Byte for byte as served.
  EXPECT_EQ(testsupport::ReadAll(w.updatesDir + "/manifest.json"), Marshal(w.manifest));
  // The cached signature is the site key's signature over exactly the cached document bytes, so a
  // later start can verify the pair without the network.
  EXPECT_EQ(testsupport::ReadAll(w.updatesDir + "/manifest.json.sig"),
            w.site.key().Sign(Marshal(w.manifest)));
  // The cache files are written through temporaries. A name containing ".tmp" here would mean a
  // write left one behind.
  const auto names = platform::listDir(w.updatesDir).value();
  for (const auto& name : names)
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;  // no temporary file stays

  // One refresh asks for the manifest exactly once. Both files go out with no-cache, so a cache in
  // between cannot answer with an older copy.
  auto reqs = w.http.Received(FakeDownloads::kManifestPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Cache-Control"), "no-cache");
  EXPECT_TRUE(reqs[0].Header("User-Agent").starts_with("MorrowCompanion/"));
  EXPECT_EQ(w.http.Received(FakeDownloads::kSignaturePath).at(0).Header("Cache-Control"),
            "no-cache");

  // The next process finds the same manifest in the cache.
  auto again = w.NewUpdater();
  EXPECT_EQ(again->cachedManifest(), w.manifest);
}

TEST(Check, FirstStartOfflineIsAnErrorWithNoVersions) {
  ContentWorld w;
  // With the fake server stopped, the first fetch fails at connection time, and there is no cache
  // to fall back on.
  w.http.Stop();
  auto u = w.NewUpdater();
  u->Check(Context::Background());
  auto status = u->Status();
  EXPECT_EQ(status["content"]["state"], "error");
  std::string msg = status["content"]["message"];
  // Only the prefix is compared because the transport error after the URL varies. EXPECT_GT makes
  // sure some reason does follow the prefix.
  const std::string prefix = "the Oru: Morrow update information could not be read: Get \"" +
                             w.http.origin() + "/downloads/manifest.json\": ";
  EXPECT_TRUE(msg.starts_with(prefix)) << msg;
  EXPECT_GT(msg.size(), prefix.size());
  EXPECT_FALSE(status.contains("contentVersion"));
  EXPECT_FALSE(status.contains("latestCompanion"));
  // The offline note stays empty, not absent, when nothing could be adopted from a cache.
  EXPECT_EQ(status["offline"], "");
  EXPECT_TRUE(w.LogHas("msg=\"no update information\""));
  EXPECT_EQ(u->UpdateAvailable(), "");
}

TEST(Run, LaterStartOfflineAdoptsTheCacheAtOnceAndGoesOn) {
  ContentWorld w;
  w.Publish();
  {
    // The block destroys the first updater, so the second one sees only what was left on disk.
    auto first = w.NewUpdater();
    first->Check(Context::Background());
    ASSERT_EQ(first->Status()["content"]["state"], "ready");
  }
  // Next start: the site answers only after a while, and with an error.
  Reply slow = Reply::Status(503);
  // The 1500 ms delay keeps the fetch pending long enough for the polls below to see the cached
  // manifest in use before the 503 arrives.
  slow.delay = 1500ms;
  w.http.Serve("GET", std::string(FakeDownloads::kManifestPath), slow);
  w.progress.Clear();

  auto u = w.NewUpdater();
  Context ctx = Context::WithCancel(Context::Background());
  // Run loops until its context is cancelled, so it gets its own thread while this thread reads
  // Status concurrently.
  std::thread task([&] { u->Run(ctx); });
  // The cached manifest is in use while the fetch still waits.
  EXPECT_TRUE(Eventually([&] { return u->Status().contains("contentVersion"); }));
  EXPECT_EQ(u->Status()["offline"], "");
  EXPECT_EQ(u->Status()["contentVersion"], "7");

  EXPECT_TRUE(Eventually([&] { return u->Status()["content"]["state"] == "ready"; }));
  auto status = u->Status();
  // After the failed fetch, the content stays ready from the cache and the offline note names the
  // URL and the HTTP status.
  EXPECT_EQ(status["offline"], w.http.url(FakeDownloads::kManifestPath) + " answered HTTP 503");
  EXPECT_EQ(status["content"]["message"], "Oru: Morrow content 7 is installed.");
  EXPECT_EQ(status["companion"]["state"], "current");
  EXPECT_TRUE(w.LogHas("msg=\"using the cached update manifest\""));
  // The task waits for its next hour and ends as soon as it is cancelled.
  ctx.Cancel();
  task.join();
}

TEST(Run, ChecksAgainAfterEachWait) {
  ContentWorld w;
  w.Publish();
  auto timing = testsupport::FastTiming();
  // A 100 ms wait lets three manifest fetches, meaning at least two waits, happen well inside
  // Eventually's 10 s.
  timing.checkEvery = 100ms;
  auto u = w.NewUpdater(timing);
  Context ctx = Context::WithCancel(Context::Background());
  std::thread task([&] { u->Run(ctx); });
  EXPECT_TRUE(Eventually([&] { return w.http.Count(FakeDownloads::kManifestPath) >= 3; }));
  ctx.Cancel();
  task.join();
  // Only the first check had anything to install.
  EXPECT_EQ(w.http.Count(testsupport::kPatchPath), 1u);
}

TEST(Refresh, PublicationTimeEqualIsAcceptedOlderIsRefused) {
  ContentWorld w;
  // 14:00 at +02:00 is 12:00 UTC. The later manifest writes the same instant in UTC, which shows
  // times are compared as instants, not as text.
  w.manifest.Published = At("2025-03-01T14:00:00+02:00");
  w.Publish();
  auto u = w.NewUpdater();
  ASSERT_TRUE(u->Refresh(Context::Background()));

  // The same instant, written in UTC, with other content: accepted, cached,
  // and the offline note of a failed fetch before it cleared.
  w.http.Queue("GET", std::string(FakeDownloads::kManifestPath), Reply::Status(500));
  ASSERT_TRUE(u->Refresh(Context::Background()));
  EXPECT_NE(u->Status()["offline"], "");
  updates::Manifest same = w.manifest;
  same.Published = At("2025-03-01T12:00:00Z");
  // A different version with an equal publication time proves the site's document replaced the
  // held one.
  same.Content.Version = "7b";
  w.site.Publish(Marshal(same));
  auto m = u->Refresh(Context::Background());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Content.Version, "7b");
  EXPECT_EQ(u->Status()["offline"], "");
  EXPECT_EQ(testsupport::ReadAll(w.updatesDir + "/manifest.json"), Marshal(same));

  // One second earlier: refused, the held one stays, in memory and on disk.
  updates::Manifest older = same;
  // One second before the held instant, this manifest is refused even though it is otherwise valid
  // and signed.
  older.Published = At("2025-03-01T11:59:59Z");
  older.Content.Version = "6";
  w.site.Publish(Marshal(older));
  m = u->Refresh(Context::Background());
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Content.Version, "7b");
  EXPECT_EQ(u->currentManifest()->Content.Version, "7b");
  // Each time in the note is written as in its own document, so the site's time keeps its offset.
  EXPECT_EQ(u->Status()["offline"],
            "the site's manifest (2025-03-01T11:59:59Z) is older than the one this companion "
            "has (2025-03-01T12:00:00Z)");
  EXPECT_EQ(testsupport::ReadAll(w.updatesDir + "/manifest.json"), Marshal(same));
}

TEST(Refresh, OlderThanTheCacheIsRefusedOnAFreshStart) {
  ContentWorld w;
  w.Publish();
  // This throwaway updater only fills the cache.
  ASSERT_TRUE(w.NewUpdater()->Refresh(Context::Background()));
  updates::Manifest older = w.manifest;
  older.Published = At("2025-03-01T13:59:59+02:00");
  w.site.Publish(Marshal(older));
  // A fresh updater holds nothing in memory yet. The older site manifest must therefore be weighed
  // against the verified cache, and the cached manifest is what comes back.
  auto u = w.NewUpdater();
  auto m = u->Refresh(Context::Background());
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, w.manifest);
  EXPECT_EQ(u->Status()["offline"],
            "the site's manifest (2025-03-01T13:59:59+02:00) is older than the one this "
            "companion has (2025-03-01T12:00:00Z)");
}

TEST(Refresh, FailuresOfTheFetch) {
  ContentWorld w;
  const std::string doc = Marshal(w.manifest);
  const std::string url = w.http.url(FakeDownloads::kManifestPath);
  struct Case {
    std::string name;
    std::string document;
    std::string signature;
    std::optional<Reply> manifestReply, signatureReply;
    std::string want;
  };
  // 262145 bytes is one over the 262144-byte manifest limit. The signature is valid, so only the
  // size can cause the refusal.
  std::string big(262145, ' ');
  std::string sigOfBig = w.site.key().Sign(big);
  std::vector<Case> cases = {
      {"manifest over its limit", big, sigOfBig, {}, {}, url + " is larger than 262144 bytes"},
      {"signature over its limit",
       doc,
       std::string(1025, 'A'),
       {},
       {},
       url + ".sig is larger than 1024 bytes"},
      {"no signature",
       doc,
       w.site.key().Sign(doc),
       {},
       Reply::Status(404),
       url + ".sig answered HTTP 404"},
      {"manifest missing",
       doc,
       w.site.key().Sign(doc),
       Reply::Status(404),
       {},
       url + " answered HTTP 404"},
      {"another key",
       doc,
       testsupport::ManifestKey().Sign(doc),
       {},
       {},
       "the manifest's signature is not Oru: Morrow's"},
      {"damaged signature", doc, "%%%", {}, {}, "the manifest's signature does not read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w.http.ClearReceived();
    // PublishSigned serves the document and the signature exactly as given, with no signing of its
    // own. This is how mismatched or damaged pairs are set up.
    w.site.PublishSigned(c.document, c.signature);
    // A queued reply overrides the published file for one request only.
    if (c.manifestReply)
      w.http.Queue("GET", std::string(FakeDownloads::kManifestPath), *c.manifestReply);
    if (c.signatureReply)
      w.http.Queue("GET", std::string(FakeDownloads::kSignaturePath), *c.signatureReply);
    // Each case uses a fresh updater, so no held manifest can hide the failure.
    auto u = w.NewUpdater();
    auto m = u->Refresh(Context::Background());
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Text(), "the Oru: Morrow update information could not be read: " + c.want);
    // A failed first refresh adopts nothing and writes no cache file.
    EXPECT_FALSE(u->currentManifest());
    EXPECT_FALSE(testsupport::Exists(w.updatesDir + "/manifest.json"));
  }
  // A document exactly at the limit is read (and then refused for what it
  // says, not for its size).
  std::string atLimit(262144, ' ');
  w.site.Publish(atLimit);
  auto m = w.NewUpdater()->Refresh(Context::Background());
  ASSERT_FALSE(m);
  // The size check is inclusive: exactly 262144 bytes passes it, and the failure comes later, from
  // the content.
  EXPECT_EQ(m.error().Text().find("larger than"), std::string::npos) << m.error().Text();
}

// A site setting without a host is refused before anything is asked: a
// lenient URL reader takes "http:/127.0.0.1:port" to that host all the same.
TEST(Refresh, ASiteWithoutAHostAsksNothing) {
  ContentWorld w;
  const std::string hostPort = w.http.origin().substr(std::string_view("http://").size());
  struct Case {
    std::string site;
    std::string want;
  } cases[] = {
      {"http:/" + hostPort, "\"http:/" + hostPort + "\" names no host"},
      {"http:" + hostPort, "\"http:" + hostPort + "\" names no host"},
      {"http:///", "\"http:\" names no host"},
      {hostPort, "parse \"" + hostPort + "\": first path segment in URL cannot contain colon"},
      {"ftp://" + hostPort, "\"ftp://" + hostPort + "\" is not an http(s) URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.site);
    w.http.ClearReceived();
    ASSERT_FALSE(w.cfg->change([&](ConfigRecord& r) { r.Site = c.site; }));
    auto m = w.NewUpdater()->Refresh(Context::Background());
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Text(),
              "the Oru: Morrow update information could not be read: the site setting: " + c.want);
    // No request reaches the server, so each setting is refused before any connection is made.
    EXPECT_EQ(w.http.Received().size(), 0u);
  }
}

TEST(Refresh, ABadSiteManifestKeepsTheHeldOne) {
  ContentWorld w;
  w.Publish();
  auto u = w.NewUpdater();
  ASSERT_TRUE(u->Refresh(Context::Background()));
  // Signed with another key, the served pair fails verification. The refresh still returns the
  // held manifest, and the reason becomes the offline note.
  w.site.PublishSigned(Marshal(w.manifest), testsupport::ManifestKey().Sign(Marshal(w.manifest)));
  auto m = u->Refresh(Context::Background());
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, w.manifest);
  EXPECT_EQ(u->Status()["offline"], "the manifest's signature is not Oru: Morrow's");
  // And a good one clears the note again.
  w.Publish();
  ASSERT_TRUE(u->Refresh(Context::Background()));
  EXPECT_EQ(u->Status()["offline"], "");
}

TEST(Refresh, BothRequestsShareOneDeadline) {
  ContentWorld w;
  w.Publish();
  auto timing = testsupport::FastTiming();
  // Each reply alone (600 ms) fits inside the 1 s timeout, but the two in sequence take 1200 ms.
  // Only a single deadline covering both requests ends in deadline exceeded.
  timing.fetchTimeout = 1s;
  Reply slowDoc = Reply::Text(Marshal(w.manifest));
  slowDoc.delay = 600ms;
  Reply slowSig = Reply::Text(w.site.key().Sign(Marshal(w.manifest)));
  slowSig.delay = 600ms;
  w.http.Queue("GET", std::string(FakeDownloads::kManifestPath), slowDoc);
  w.http.Queue("GET", std::string(FakeDownloads::kSignaturePath), slowSig);
  auto m = w.NewUpdater(timing)->Refresh(Context::Background());
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(core::ErrDeadlineExceeded)) << m.error().Text();
}

TEST(Refresh, ACacheThatCannotBeWrittenIsNoFailure) {
  ContentWorld w;
  w.Publish();
  // A folder where the document would go.
  ASSERT_FALSE(platform::makeDirs(w.updatesDir + "/manifest.json"));
  auto u = w.NewUpdater();
  auto m = u->Refresh(Context::Background());
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(u->currentManifest(), w.manifest);
  EXPECT_EQ(u->Status()["offline"], "");
  // The failed write does not replace or remove the folder.
  EXPECT_TRUE(platform::fileInfo(w.updatesDir + "/manifest.json")->isDir);
  // The signature went first and stands alone: the next start finds no
  // verified pair and waits for the site.
  EXPECT_TRUE(testsupport::Exists(w.updatesDir + "/manifest.json.sig"));
  EXPECT_FALSE(w.NewUpdater()->cachedManifest());
}

TEST(CachedManifest, APairThatDoesNotMatchIsIgnoredWithAWarning) {
  ContentWorld w;
  // makeDirs returns an error only on failure. The folder must exist before the files are written
  // into it.
  ASSERT_FALSE(platform::makeDirs(w.updatesDir));
  // The signature of a newer manifest beside an older document, as an
  // interrupted write could leave them.
  updates::Manifest newer = w.manifest;
  newer.Published = At("2025-04-01T00:00:00Z");
  // This is an older document beside the signature of a newer one. Each file on its own is well
  // formed, but together they do not verify.
  ASSERT_FALSE(platform::writeFileAtomic(w.updatesDir + "/manifest.json", Marshal(w.manifest)));
  ASSERT_FALSE(platform::writeFileAtomic(w.updatesDir + "/manifest.json.sig",
                                     w.site.key().Sign(Marshal(newer))));
  auto u = w.NewUpdater();
  EXPECT_FALSE(u->cachedManifest());
  EXPECT_TRUE(w.LogHas("msg=\"the cached update manifest does not verify\""));
  // The next good fetch replaces both.
  w.Publish();
  ASSERT_TRUE(u->Refresh(Context::Background()));
  // The fetch rewrote both files, and the new pair verifies in a fresh updater.
  EXPECT_EQ(w.NewUpdater()->cachedManifest(), w.manifest);
}

TEST(OfferCompanion, ReleaseStates) {
  struct Case {
    std::string running, goos;
    std::optional<std::string> linuxRelease, windowsRelease;
    std::string state, message, available, latest;
  };
  // The fields are the running version, the OS, the Linux release (absent means none is
  // published), the general release, and the expected state, message, offer and latest version. A
  // published release older than the running one is not offered but is still reported as latest.
  const std::vector<Case> cases = {
      {"2.0.1", "linux", "2.1.0", "9.9.9", "available",
       "Morrow Companion 2.1.0 is available (you have 2.0.1).", "2.1.0", "2.1.0"},
      {"2.0.1", "linux", "2.0.1", "9.9.9", "current", "Morrow Companion 2.0.1 is up to date.", "",
       "2.0.1"},
      {"2.0.1", "linux", "2.0.0", "9.9.9", "current", "Morrow Companion 2.0.1 is up to date.", "",
       "2.0.0"},
      {"dev", "linux", "2.1.0", "9.9.9", "current", "A development build.", "", "2.1.0"},
      // No Linux release published: nothing is offered.
      {"2.0.1", "linux", std::nullopt, "9.9.9", "current", "Morrow Companion 2.0.1 is up to date.",
       "", ""},
      {"2.0.1", "windows", std::nullopt, "2.1.0", "available",
       "Morrow Companion 2.1.0 is available (you have 2.0.1).", "2.1.0", "2.1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.running + " " + c.goos);
    ContentWorld w;
    // Every case sets a general release, so the dereference holds.
    w.manifest.Companion.Version = *c.windowsRelease;
    // On Linux only the Linux entry counts. With it absent, the 9.9.9 general release is never
    // offered there.
    if (c.linuxRelease) {
      w.manifest.CompanionLinux = w.manifest.Companion;
      w.manifest.CompanionLinux->Version = *c.linuxRelease;
    }
    w.Publish();
    UpdaterOptions o;
    // The fake site's public key replaces the built-in one, so its signatures verify.
    o.key = w.site.key().publicKey();
    o.version = c.running;
    o.goos = c.goos;
    auto u = std::move(*newUpdater(w.cfg, w.log, o));
    // Before any check, the companion state and message are empty strings, not missing members.
    EXPECT_EQ(u->Status()["companion"], core::OrderedJson({{"state", ""}, {"message", ""}}));
    auto m = u->Refresh(Context::Background());
    ASSERT_TRUE(m);
    u->offerCompanion(*m);
    auto status = u->Status();
    EXPECT_EQ(status["companion"]["state"], c.state);
    EXPECT_EQ(status["companion"]["message"], c.message);
    EXPECT_EQ(status["latestCompanion"], c.latest);
    EXPECT_EQ(u->UpdateAvailable(), c.available);
    EXPECT_EQ(u->latestCompanion(*m), c.latest);
  }
}

TEST(Status, MembersInKeyOrderAndZeroCountsLeftOut) {
  ContentWorld w;
  w.Publish();
  auto u = w.NewUpdater();
  ASSERT_TRUE(u->Refresh(Context::Background()));
  // Done is 0 and is left out of the dump, while Total 9 stays. Top-level members come
  // alphabetically; inside content the order is state, message, then the counts.
  u->setContent({.State = "downloading", .Message = "m", .Done = 0, .Total = 9});
  EXPECT_EQ(
      u->Status().dump(),
      R"({"companion":{"state":"","message":""},"content":{"state":"downloading","message":"m","total":9},)"
      R"("contentVersion":"7","latestCompanion":"","offline":""})");
}

TEST(Check, WhileTheGameIsBusyTheContentIsLeftAlone) {
  ContentWorld w;
  w.manifest.CompanionLinux = w.manifest.Companion;
  w.manifest.CompanionLinux->Version = "2.2.0";
  w.Publish();
  auto u = w.NewUpdater();
  // The busy callback always answers true, so the check still makes the companion offer but never
  // touches the content. No patch is fetched and the target file is never created.
  u->setBusy([] { return true; });
  u->Check(Context::Background());
  EXPECT_EQ(u->Status()["companion"]["state"], "available");
  EXPECT_EQ(u->Status()["content"]["state"], "");
  EXPECT_EQ(w.http.Count(testsupport::kPatchPath), 0u);
  EXPECT_FALSE(testsupport::Exists(w.target));
}

TEST(Check, WithoutAGameFolderNothingIsReported) {
  ContentWorld w;
  w.Publish();
  // With the client path cleared there is no game folder. The companion release is still checked,
  // but the content keeps an empty state and no progress is recorded.
  ASSERT_FALSE(w.cfg->change([](ConfigRecord& r) { r.ClientPath.clear(); }));
  auto u = w.NewUpdater();
  u->Check(Context::Background());
  EXPECT_EQ(u->Status()["companion"]["state"], "current");
  EXPECT_EQ(u->Status()["content"]["state"], "");
  EXPECT_TRUE(w.progress.All().empty());
}

}  // namespace
}  // namespace morrow::companion
