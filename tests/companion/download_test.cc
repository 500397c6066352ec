// Fetching the patch into the cache, and the progress writer.
#include "companion/download.h"

#include <gtest/gtest.h>

#include "companion/content_world.h"
#include "platform/file.h"

namespace morrow::companion {
namespace {

using core::Context;
using testsupport::FakeDownloads;
using testsupport::FakeSite;
using testsupport::Reply;
using testsupport::TempDir;
using namespace std::chrono_literals;

TEST(ProgressWriter, ReportsFirstThenEveryMiB) {
  dbcpatch::StringWriter sink;
  std::vector<int64_t> reports;
  progressWriter w(&sink, [&](int64_t n) { reports.push_back(n); });
  const std::string chunk(32768, 'x');
  for (int i = 0; i < 112; ++i) ASSERT_FALSE(w.Write(chunk));  // 3.5 MiB
  // The first write reports its own 32768 bytes. After that, a report comes each time the count is
  // at least a MiB (1048576) past the last report. That gives 32768 + 1048576 = 1081344 after 33
  // chunks, then 2129920, then 3178496. The next report would need 4227072, which is more than the
  // 112 × 32768 = 3670016 bytes written, so there are four reports.
  EXPECT_EQ(reports, (std::vector<int64_t>{32768, 1081344, 2129920, 3178496}));
  EXPECT_EQ(w.count(), 112 * 32768);
  EXPECT_EQ(sink.str().size(), 112u * 32768);
}

// With neither a sink nor a callback the writer still accepts the data and keeps the byte count,
// here 5 << 20.
TEST(ProgressWriter, WithoutACallbackOnlyCounts) {
  progressWriter w(nullptr, nullptr);
  ASSERT_FALSE(w.Write(std::string(5 << 20, 'x')));
  EXPECT_EQ(w.count(), 5 << 20);
}

class Download : public ::testing::Test {
 protected:
  // The same seed gives the same body on every run, and its digest is what the manifest would
  // publish. The destination follows the cache's "content-<16 hex>.patch" naming.
  Download() {
    body = testsupport::PseudoRandom(300 * 1024 + 7, 42);
    sha = testsupport::Sha256Hex(body);
    url = site.url(path);
    dst = tmp / "updates/cache/content-0123456789abcdef.patch";
  }

  // A negative size stands for the body's own length and an empty digest for the body's own
  // SHA-256, so tests pass only what they mean to change. Every progress count lands in `reports`.
  Error Get(int64_t size = -1, std::string want = {}) {
    if (size < 0) size = static_cast<int64_t>(body.size());
    if (want.empty()) want = sha;
    return download(client, Context::Background(), url, dst, size, want,
                    [&](int64_t n) { reports.push_back(n); });
  }

  TempDir tmp;
  FakeSite site;
  HttpClient client;
  const std::string path = "/downloads/patches/p.patch";
  std::string body, sha, url, dst;
  std::vector<int64_t> reports;
};

TEST_F(Download, FetchesAndKeepsAGoodFileWithoutAskingAgain) {
  site.Serve("GET", path, FakeDownloads::File(body));
  ASSERT_FALSE(Get());
  EXPECT_EQ(testsupport::ReadAll(dst), body);
  EXPECT_FALSE(testsupport::Exists(dst + ".part"));
  ASSERT_FALSE(reports.empty());
  auto reqs = site.Received(path);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].Header("User-Agent").starts_with("MorrowCompanion/"));
  EXPECT_FALSE(reqs[0].HasHeader("Cache-Control"));

  // The cached file already matches the digest, so this second call is answered from the cache and
  // the site still counts one request.
  ASSERT_FALSE(Get());
  EXPECT_EQ(site.Count(path), 1u);
}

TEST_F(Download, AWrongFileInTheCacheIsReplaced) {
  std::string wrong = body;
  // Flipping one bit keeps the size but changes the digest, so only the digest check can find the
  // file wrong.
  wrong[1000] ^= 1;
  tmp.Write("updates/cache/content-0123456789abcdef.patch", wrong);
  site.Serve("GET", path, FakeDownloads::File(body));
  ASSERT_FALSE(Get());
  EXPECT_EQ(testsupport::ReadAll(dst), body);
  EXPECT_EQ(site.Count(path), 1u);
}

TEST_F(Download, Failures) {
  const std::string before = "an earlier file";
  const int64_t size = static_cast<int64_t>(body.size());
  struct Case {
    std::string name;
    Reply reply;
    std::string want;
    bool partMayBeMade;  // the ".part" file was opened (and must be gone)
  };
  // One byte too many with no Content-Length can only be caught after the body is read, so the
  // ".part" file has been opened. When the extra byte is declared, the refusal names the URL and
  // comes from the declared length alone.
  Reply undeclared = FakeDownloads::File(body + "!");
  undeclared.undeclaredLength = true;
  Reply declaredLong = FakeDownloads::File(body + "!");
  Reply cutOff = FakeDownloads::File(body.substr(0, 1000));
  // This reply declares the full length but sends only 1000 bytes. The transfer itself fails, so
  // its text is not fixed here.
  cutOff.declaredLength = body.size();
  std::string flipped = body;
  flipped.back() ^= 1;
  std::vector<Case> cases = {
      {"status", Reply::Status(404), url + " answered HTTP 404", false},
      {"one byte more, undeclared", undeclared,
       fmt::format("the download is {} bytes; the manifest says {}", size + 1, size), true},
      {"declared one byte too long", declaredLong,
       fmt::format("{} is {} bytes; the manifest says {}", url, size + 1, size), false},
      {"shorter", FakeDownloads::File(body.substr(1)),
       fmt::format("the download is {} bytes; the manifest says {}", size - 1, size), true},
      {"another digest", FakeDownloads::File(flipped),
       fmt::format("the download's SHA-256 is {}; the manifest says {}",
                   testsupport::Sha256Hex(flipped), sha),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an earlier cached file. It must survive the failure unchanged, and no
    // ".part" may be left behind.
    tmp.Write("updates/cache/content-0123456789abcdef.patch", before);
    site.Queue("GET", path, c.reply);
    Error err = Get();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(testsupport::ReadAll(dst), before);
    EXPECT_FALSE(testsupport::Exists(dst + ".part"));
  }
  // A body cut off mid-way returns the transfer's own error.
  site.Queue("GET", path, cutOff);
  Error err = Get();
  ASSERT_TRUE(err);
  EXPECT_FALSE(testsupport::Exists(dst + ".part"));
  EXPECT_EQ(testsupport::ReadAll(dst), before);
}

// A site that answered 200 and then sent nothing, or stalled, did let the
// download start: the error is the transfer's own.
TEST_F(Download, ABodyThatNeverComesIsTheTransfersError) {
  Reply cut = FakeDownloads::File("");
  // A declared length with an empty body makes the transfer end short. A 30 s body delay outlasts
  // the 1 s deadline given below.
  cut.declaredLength = body.size();
  Reply stalls = FakeDownloads::File(body);
  stalls.bodyDelay = 30s;
  struct Case {
    std::string name;
    Reply reply;
    std::string wantTail;
  } cases[] = {
      {"cut before the body", cut,
       fmt::format("transfer closed with {} bytes remaining to read", body.size())},
      {"the body stalls", stalls, "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site.Queue("GET", path, c.reply);
    Error err = download(client, Context::WithTimeout(Context::Background(), 1s), url, dst,
                         static_cast<int64_t>(body.size()), sha, nullptr);
    ASSERT_TRUE(err);
    // Both failures come after a 200, so the text is the transfer's own "Get" error and not the
    // could-not-start form.
    EXPECT_TRUE(err.Text().starts_with("Get \"" + url + "\": ")) << err.Text();
    EXPECT_TRUE(err.Text().ends_with(c.wantTail)) << err.Text();
    EXPECT_FALSE(testsupport::Exists(dst + ".part"));
    EXPECT_FALSE(testsupport::Exists(dst));
  }
}

TEST_F(Download, ADeclaredLengthTooLongWritesNothing) {
  // A ".part" file left by an interrupted run would be truncated by an
  // open: finding it untouched shows the refusal came before any.
  tmp.Write("updates/cache/content-0123456789abcdef.patch.part", "stale");
  site.Queue("GET", path, FakeDownloads::File(body + "!"));
  Error err = Get();
  ASSERT_TRUE(err);
  // Besides the untouched ".part" file, no progress was reported, so no byte was written.
  EXPECT_EQ(testsupport::ReadAll(dst + ".part"), "stale");
  EXPECT_TRUE(reports.empty());
  EXPECT_FALSE(testsupport::Exists(dst));
}

TEST_F(Download, TransportFailureCannotStart) {
  // With the site stopped no connection can be made, and the error is wrapped as a download that
  // could not start.
  site.Stop();
  Error err = Get();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("the download could not start: Get \"" + url + "\": "))
      << err.Text();
  EXPECT_FALSE(testsupport::Exists(dst + ".part"));
}

TEST_F(Download, TheDeadlineStopsASlowBody) {
  Reply slow = FakeDownloads::File(body);
  // 307207 bytes in 4096-byte pieces is 76 pieces, about 7.6 s at 100 ms each, far past the 500 ms
  // deadline.
  slow.pieceSize = 4096;
  slow.pieceDelay = 100ms;
  site.Queue("GET", path, slow);
  Error err = download(client, Context::WithTimeout(Context::Background(), 500ms), url, dst,
                       static_cast<int64_t>(body.size()), sha, nullptr);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(core::ErrDeadlineExceeded)) << err.Text();
  EXPECT_FALSE(testsupport::Exists(dst + ".part"));
  EXPECT_FALSE(testsupport::Exists(dst));
}

TEST_F(Download, ARedirectToAnotherHostIsFollowed) {
  FakeSite other;
  other.Serve("GET", "/mirror/p.patch", FakeDownloads::File(body));
  site.Serve("GET", path, Reply::Redirect(other.url("/mirror/p.patch")));
  ASSERT_FALSE(Get());
  EXPECT_EQ(testsupport::ReadAll(dst), body);
  // And the final answer is judged as any other.
  other.Queue("GET", "/mirror/p.patch", Reply::Status(503));
  // Overwriting the cached file makes it fail the digest, so the next call must fetch again
  // through the redirect.
  ASSERT_FALSE(platform::writeFileAtomic(dst, "x"));
  Error err = Get();
  ASSERT_TRUE(err);
  // The 503 comes from the mirror, yet the error names the URL that was first asked for.
  EXPECT_EQ(err.Text(), url + " answered HTTP 503");
}

TEST_F(Download, ProgressComesAtMostOncePerMiB) {
  body = testsupport::PseudoRandom(5 * 1024 * 1024 + 123, 7);
  sha = testsupport::Sha256Hex(body);
  site.Serve("GET", path, FakeDownloads::File(body));
  ASSERT_FALSE(Get());
  ASSERT_FALSE(reports.empty());
  // A body of 5 MiB + 123 bytes allows a first report and at most five more, each at least a MiB
  // after the one before.
  for (size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i] - reports[i - 1], 1 << 20);
  EXPECT_LE(reports.size(), 6u);
}

}  // namespace
}  // namespace morrow::companion
