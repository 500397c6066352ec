// Installing the content file: every check, the build, the recovery paths
// and the lock shared with other companions.
#include "companion/content.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

#include "companion/content_lock.h"
#include "companion/content_state.h"
#include "companion/content_world.h"
#include "companion/updater.h"
#include "core/json_record.h"
#include "platform/file.h"

namespace morrow::companion {
namespace {

using core::Context;
using testsupport::ContentWorld;
using testsupport::Exists;
using testsupport::ReadAll;
using testsupport::Reply;
using namespace std::chrono_literals;

// Returns the time in nanoseconds, seconds times a billion plus the nanosecond part, to match the
// state record's modTime. Example: 1'600'000'000 s and 0 ns give 1'600'000'000'000'000'000.
int64_t ModTime(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Rewrites a file's bytes, keeping its size and modification time.
void RewriteKeepingStat(const std::string& path, char fill) {
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  std::string bytes(static_cast<size_t>(st.st_size), fill);
  ASSERT_FALSE(platform::writeFileAtomic(path, bytes));
  // The atomic write gave the file a new time. Putting the old access and modification times back
  // leaves size and time as they were, so a check on the file's status sees no change.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

void SetModTime(const std::string& path, int64_t seconds) {
  // Sets both access and modification time to whole seconds with no nanoseconds, so the next hash
  // records exactly seconds times a billion.
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The manifest as the world publishes it, fetched through the updater.
updates::Manifest Fetch(Updater& u) {
  // On failure the test is marked failed and an empty Manifest is returned, so the caller can
  // carry on.
  auto m = u.Refresh(Context::Background());
  EXPECT_TRUE(m) << m.error().Text();
  return m ? *m : updates::Manifest();
}

// Each test starts from a published world, a fresh updater and the manifest it fetched. Every
// Ensure installs against m.
class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    w.Publish();
    u = w.NewUpdater();
    m = Fetch(*u);
  }

  // An older content file in place, as a previous release left it.
  void PutOldContent() { testsupport::WriteFile(w.target, old); }

  Error Ensure() { return u->EnsureContent(Context::Background(), m); }

  // A failed install must leave the old bytes untouched and no .tmp build file behind.
  void ExpectOldContentKept() {
    EXPECT_EQ(ReadAll(w.target), old);
    EXPECT_FALSE(Exists(w.target + ".tmp"));
  }

  ContentWorld w;
  std::unique_ptr<Updater> u;
  updates::Manifest m;
  const std::string old = "the previous release's content";
};

TEST_F(Install, NoContentFileYetBuildsItAndRecordsIt) {
  ASSERT_FALSE(Ensure());
  EXPECT_EQ(ReadAll(w.target), w.build.target);
  EXPECT_FALSE(Exists(w.target + ".tmp"));
  EXPECT_EQ(u->Status()["content"],
            Progress({"ready", "Oru: Morrow content 7 is installed."}).toJson());
  // The patch is fetched once and kept in the cache. Later checks count requests to tell a rebuild
  // from the cache from a new download.
  EXPECT_EQ(w.http.Count(testsupport::kPatchPath), 1u);
  EXPECT_EQ(ReadAll(w.PatchCachePath()), w.build.patch);
  // The new file is readable by the game like the other game files.
  struct stat st;
  ASSERT_EQ(::stat(w.target.c_str(), &st), 0);
  // umask(umask(0)) reads the process mask by setting it and then restoring it. With a mask of 022
  // the expected mode is 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~static_cast<unsigned>(umask(umask(0))));

  // The state record names the file with its size, time and digest, in
  // that order, compact.
  const std::string state = ReadAll(w.updatesDir + "/content-state.json");
  core::OrderedJson want;
  want["path"] = w.target;
  want["size"] = w.build.target.size();
  want["modTime"] = ModTime(w.target);
  want["sha256"] = m.Content.Target.SHA256;
  // Compared as text, so the key order and the compact form are checked, not just the values.
  EXPECT_EQ(state, want.dump());
  EXPECT_EQ(loadState(w.updatesDir),
            (contentState{w.target, static_cast<int64_t>(w.build.target.size()), ModTime(w.target),
                          m.Content.Target.SHA256}));

  // The states the page saw, in order (repeats of one state merged).
  std::vector<std::string> states;
  for (const auto& p : w.progress.All())
    if (states.empty() || states.back() != p.State) states.push_back(p.State);
  EXPECT_EQ(states, (std::vector<std::string>{"checking", "downloading", "applying", "verifying",
                                              "ready"}));
  EXPECT_EQ(w.progress.Count("checking", "Checking your DesignData.dbc…"), 1u);
  // Every applying report carries the building message, however many there are.
  EXPECT_EQ(w.progress.Count("applying", "Building 0_OruMorrow.dbc from your DesignData.dbc…"),
            w.progress.Count("applying"));
  EXPECT_EQ(w.progress.Count("verifying", "Verifying 0_OruMorrow.dbc…"), 1u);
  EXPECT_TRUE(w.LogHas("msg=\"updating the Oru: Morrow content\" version=7"));
  EXPECT_TRUE(w.LogHas("msg=\"Oru: Morrow content installed\" version=7"));

  // A check of the unchanged file costs a status query and the record: it
  // does not read the file. Proof: bytes swapped under the same size and
  // time go unnoticed.
  RewriteKeepingStat(w.target, 'z');
  w.progress.Clear();
  ASSERT_FALSE(Ensure());
  EXPECT_EQ(u->Status()["content"]["state"], "ready");
  EXPECT_EQ(w.progress.Count("verifying"), 0u);
  EXPECT_EQ(ReadAll(w.target), std::string(w.build.target.size(), 'z'));
  EXPECT_EQ(w.http.Count(testsupport::kPatchPath), 1u);
}

TEST_F(Install, AMissingStateRecordCostsOneHash) {
  ASSERT_FALSE(Ensure());
  // Without the record the file is hashed once. The new record then lets the third Ensure skip
  // hashing.
  ASSERT_EQ(::unlink((w.updatesDir + "/content-state.json").c_str()), 0);
  w.progress.Clear();
  ASSERT_FALSE(Ensure());
  EXPECT_EQ(u->Status()["content"]["state"], "ready");
  const int64_t size = static_cast<int64_t>(w.build.target.size());
  EXPECT_GE(w.progress.Count("verifying", "Checking 0_OruMorrow.dbc…"), 1u);
  for (const auto& p : w.progress.All()) {
    if (p.State == "verifying") {
      // Each hashing report's total is the file's size, so progress is counted in bytes of the
      // file.
      EXPECT_EQ(p.Total, size);
    }
  }
  EXPECT_EQ(loadState(w.updatesDir).SHA256, m.Content.Target.SHA256);
  EXPECT_EQ(w.http.Count(testsupport::kPatchPath), 1u);

  w.progress.Clear();
  ASSERT_FALSE(Ensure());
  EXPECT_EQ(w.progress.Count("verifying"), 0u);
}

TEST_F(Install, ATouchedFileIsHashedAgain) {
  ASSERT_FALSE(Ensure());
  // A new time makes the record stale. The rehash then records 1'600'000'000 s as
  // 1'600'000'000'000'000'000 ns.
  SetModTime(w.target, 1'600'000'000);
  w.progress.Clear();
  ASSERT_FALSE(Ensure());
  EXPECT_GE(w.progress.Count("verifying", "Checking 0_OruMorrow.dbc…"), 1u);
  EXPECT_EQ(u->Status()["content"]["state"], "ready");
  EXPECT_EQ(loadState(w.updatesDir).ModTime, 1'600'000'000'000'000'000);
  EXPECT_EQ(w.http.Count(testsupport::kPatchPath), 1u);
}

TEST_F(Install, AFileReplacedWhileHashedIsNotRecorded) {
  ASSERT_FALSE(Ensure());
  ASSERT_EQ(::unlink((w.updatesDir + "/content-state.json").c_str()), 0);
  // While the good file is read, another file is renamed over it.
  bool swapped = false;
  u->watchContent([&](const Progress& p) {
    // Reacts only to the first verifying report, so the swap happens once, while hashing is under
    // way.
    if (p.State != "verifying" || swapped) return;
    swapped = true;
    testsupport::WriteFile(w.target + ".other", std::string(w.build.target.size(), 'w'));
    ASSERT_EQ(::rename((w.target + ".other").c_str(), w.target.c_str()), 0);
  });
  ASSERT_FALSE(Ensure());
  ASSERT_TRUE(swapped);
  // The digest read belongs to the file that was there, not to the one that
  // is: the next check reads the newcomer and rebuilds.
  EXPECT_EQ(loadState(w.updatesDir).SHA256, "");
  u->watchContent(nullptr);
  ASSERT_FALSE(Ensure());
  EXPECT_EQ(ReadAll(w.target), w.build.target);
}

TEST(FileSHA, TheRecordVouchesOnlyForThePathItNamesExactly) {
  testsupport::TempDir tmp;
  const std::string updates = tmp / "updates";
  // Two files whose names differ only in case, with one size and one time:
  // on this file system they are two files.
  testsupport::WriteFile(tmp / "Content.dbc", "upper");
  testsupport::WriteFile(tmp / "content.dbc", "lower");
  SetModTime(tmp / "Content.dbc", 1'700'000'000);
  SetModTime(tmp / "content.dbc", 1'700'000'000);
  // Each call records the path it hashed in place of the other. A name differing only in case is
  // not matched to the recorded one, so each file gets its own bytes' digest.
  EXPECT_EQ(fileSHA(updates, tmp / "Content.dbc", nullptr).value(), testsupport::Sha256Hex("upper"));
  EXPECT_EQ(loadState(updates).Path, tmp / "Content.dbc");
  EXPECT_EQ(fileSHA(updates, tmp / "content.dbc", nullptr).value(), testsupport::Sha256Hex("lower"));
  EXPECT_EQ(loadState(updates).Path, tmp / "content.dbc");
}

TEST(FileSHA, ANameThatIsNotUTF8IsHashedButNeverRecordedUnderAnother) {
  testsupport::TempDir tmp;
  const std::string updates = tmp / "updates";
  const std::string latin1 = tmp / "caf\xe9.dbc";              // as a Latin-1 system names it
  const std::string replaced = tmp / "caf\xef\xbf\xbd.dbc";  // the same with U+FFFD
  testsupport::WriteFile(latin1, "latin");
  testsupport::WriteFile(replaced, "other");
  SetModTime(latin1, 1'700'000'000);
  SetModTime(replaced, 1'700'000'000);
  // Two passes, so the second goes through whatever record the first left. Each name still gives
  // its own bytes' digest.
  for (int check = 0; check < 2; ++check) {
    EXPECT_EQ(fileSHA(updates, latin1, nullptr).value(), testsupport::Sha256Hex("latin"));
    EXPECT_EQ(fileSHA(updates, replaced, nullptr).value(), testsupport::Sha256Hex("other"));
  }
  // Only the UTF-8 name ends up in the record; the Latin-1 name is hashed but never stored.
  EXPECT_EQ(loadState(updates).Path, replaced);
  // saveState after an install likewise records nothing for it.
  saveState(updates, latin1, testsupport::Sha256Hex("latin"));
  EXPECT_EQ(loadState(updates).Path, replaced);
}

// Runs fn on a thread of its own. Should it not return in time (the open of
// a FIFO waiting for a writer), `release` lets it go so that the test fails
// instead of hanging.
template <class Fn>
void RunOrRelease(Fn fn, const std::function<void()>& release) {
  // The promise is set only when fn returns. A 60s wait that ends without it means fn is blocked.
  std::promise<void> done;
  auto finished = done.get_future();
  std::thread t([&] {
    fn();
    done.set_value();
  });
  if (finished.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "still waiting after a minute";
    // The release lets the blocked fn return so the join can finish; the failure is already
    // recorded.
    release();
  }
  // Joined either way, so fn never outlives the locals it captured by reference.
  t.join();
}

TEST_F(Install, AFifoOrAFolderInPlaceOfAGameFileIsAnErrorNotAWait) {
  PutOldContent();
  struct Case {
    const char* name;
    std::string path;  // replaced by the FIFO or folder
    bool fifo;
    std::string want;
  } cases[] = {
      {"FIFO as the content file", w.target, true,
       "0_OruMorrow.dbc could not be read: open " + w.target + ": not a regular file"},
      {"folder as the content file", w.target, false,
       "0_OruMorrow.dbc could not be read: open " + w.target + ": is a directory"},
      // Read while the content lock is held.
      {"FIFO as the stock file", w.base, true,
       "the game's DesignData.dbc could not be read: open " + w.base + ": not a regular file"},
  };
  // For each case the real file is saved and replaced by a FIFO or a folder. The test expects the
  // exact error both from Ensure and in the status, then restores the file for the next case.
  for (const auto& c : cases) {
    const std::string saved = ReadAll(c.path);
    ASSERT_EQ(::unlink(c.path.c_str()), 0) << c.name;
    ASSERT_EQ(c.fifo ? ::mkfifo(c.path.c_str(), 0600) : ::mkdir(c.path.c_str(), 0700), 0) << c.name;
    Error err;
    RunOrRelease([&] { err = Ensure(); },
                 [&] {
                   // A writer that comes and goes ends the wait with an empty read.
                   int fd = ::open(c.path.c_str(), O_WRONLY | O_NONBLOCK);
                   if (fd >= 0) ::close(fd);
                 });
    EXPECT_EQ(err.Text(), c.want) << c.name;
    // The status message is the same text as the returned error.
    EXPECT_EQ(u->Status()["content"]["message"], c.want) << c.name;
    ASSERT_EQ(c.fifo ? ::unlink(c.path.c_str()) : ::rmdir(c.path.c_str()), 0) << c.name;
    testsupport::WriteFile(c.path, saved);
  }
  // The lock was let go: the next check builds.
  ASSERT_FALSE(Ensure());
  EXPECT_EQ(ReadAll(w.target), w.build.target);
}

TEST_F(Install, AChangedFileIsRebuiltFromTheCachedPatch) {
  ASSERT_FALSE(Ensure());
  // New bytes change the size and time, so the record no longer matches. The file is rebuilt from
  // the cached patch without a second request.
  testsupport::WriteFile(w.target, "damaged");
  ASSERT_FALSE(Ensure());
  EXPECT_EQ(ReadAll(w.target), w.build.target);
  // Rebuilt from the cached patch.
  EXPECT_EQ(w.http.Count(testsupport::kPatchPath), 1u);
}

// What stands at a path itself, a link not followed: 'l' a link, 'f' a
// regular file, '-' nothing, '?' anything else.
char KindAt(const std::string& path) {
  struct stat st;
  // Any lstat failure, not only a missing path, counts as nothing there.
  if (::lstat(path.c_str(), &st) != 0) return '-';
  return S_ISLNK(st.st_mode) ? 'l' : S_ISREG(st.st_mode) ? 'f' : '?';
}

TEST_F(Install, ALinkPlantedAtTheBuildFileIsNotWrittenThrough) {
  // The build file is the target with .tmp added. Each case puts a link there before Ensure runs.
  const std::string tmp = w.target + ".tmp";
  const std::string elsewhere = w.root + "/elsewhere.dbc";
  struct Case {
    const char* name;
    std::function<int()> plant;
  } cases[] = {
      // Written through, the stock file would be truncated before the
      // build reads it, and removed with the build file after.
      {"symbolic link to the stock file", [&] { return ::symlink(w.base.c_str(), tmp.c_str()); }},
      {"hard link to the stock file", [&] { return ::link(w.base.c_str(), tmp.c_str()); }},
      {"symbolic link to a file not there yet", [&] { return ::symlink(elsewhere.c_str(), tmp.c_str()); }},
  };
  for (const auto& c : cases) {
    PutOldContent();
    // Each case starts from the old content plus the planted link. Afterwards the stock file is
    // unchanged, nothing was made at the link's aim, the target is a regular file with the new
    // bytes, and the build file is gone.
    ASSERT_EQ(c.plant(), 0) << c.name;
    Error err = Ensure();
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(ReadAll(w.base), w.build.base) << c.name;
    EXPECT_EQ(KindAt(elsewhere), '-') << c.name;
    EXPECT_EQ(KindAt(w.target), 'f') << c.name;
    EXPECT_EQ(ReadAll(w.target), w.build.target) << c.name;
    EXPECT_EQ(KindAt(tmp), '-') << c.name;
  }
}

TEST_F(Install, WhileTheGameIsBusyNothingIsDownloaded) {
  PutOldContent();
  // busy always says true, so the install must stop before any download and before the cache
  // folder is made.
  u->setBusy([] { return true; });
  Error err = Ensure();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "the Oru: Morrow content needs updating; close Orunreach first");
  // The error matches errBusy through Is, so callers can tell this case from other failures.
  EXPECT_TRUE(err.Is(errBusy));
  EXPECT_EQ(u->Status()["content"], Progress({"error", err.Text()}).toJson());
  EXPECT_EQ(w.http.Count(testsupport::kPatchPath), 0u);
  EXPECT_FALSE(Exists(w.updatesDir + "/cache"));
  ExpectOldContentKept();

  // The game session's own start goes ahead whatever busy says.
  ASSERT_FALSE(u->Prepare(Context::Background()));
  EXPECT_EQ(ReadAll(w.target), w.build.target);
}

TEST_F(Install, TheStockFileMissingOrChanged) {
  PutOldContent();
  // The message shows only the first eight hex digits of each digest, followed by an ellipsis.
  const std::string expected8 = m.Content.Base.SHA256.substr(0, 8);
  auto changedMessage = [&](const std::string& stock) {
    return "your DesignData.dbc is not the one Oru: Morrow builds on (client build ORU-CL-438018, "
           "SHA-256 " +
           expected8 + "…; yours is " + testsupport::Sha256Hex(stock).substr(0, 8) +
           "…). The install is another build of the game or has been changed; restore the "
           "original file (verify the game's files) and try again";
  };
  // Two altered stock files are tried. One is a byte longer; the other has the bit 0x40 flipped at
  // offset 77 and the same length. Both must give the changed-file message, so length alone does
  // not decide.
  std::string longer = w.build.base + "x";
  std::string changed = w.build.base;
  changed[77] ^= 0x40;
  for (const auto& [stock, want] : std::vector<std::pair<std::string, std::string>>{
           {longer, changedMessage(longer)}, {changed, changedMessage(changed)}}) {
    testsupport::WriteFile(w.base, stock);
    Error err = Ensure();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), want);
    EXPECT_EQ(u->Status()["content"]["message"], want);
    ExpectOldContentKept();
  }
  // With the stock file gone the message becomes not found. No patch is requested, since this
  // check comes first.
  ASSERT_EQ(::unlink(w.base.c_str()), 0);
  Error err = Ensure();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "the game's DesignData.dbc was not found in " + w.contentDir +
                            "; verify the game's files");
  ExpectOldContentKept();
  EXPECT_EQ(w.http.Count(testsupport::kPatchPath), 0u);
}

TEST_F(Install, AValidCachedPatchIsUsedWithoutARequest) {
  // The patch is placed at its cache path beforehand. A request count of zero shows that a cached
  // file matching the manifest is used as it is.
  testsupport::WriteFile(w.PatchCachePath(), w.build.patch);
  ASSERT_FALSE(Ensure());
  EXPECT_EQ(ReadAll(w.target), w.build.target);
  EXPECT_EQ(w.http.Count(testsupport::kPatchPath), 0u);
}

// A patch published under the manifest's patch digest but built for other
// files (or building other bytes).
class BadPatch : public Install {
 protected:
  // Replaces the published patch and sets the manifest's patch digest and size to match it, so the
  // download itself checks out and only the patch's contents are wrong. m is fetched again to see
  // the new manifest.
  void Republish(const std::string& patch) {
    w.build.patch = patch;
    w.manifest.Content.Patch.SHA256 = testsupport::Sha256Hex(patch);
    w.manifest.Content.Patch.Size = static_cast<int64_t>(patch.size());
    w.Publish();
    m = Fetch(*u);
  }
};

TEST_F(BadPatch, ForAnotherManifest) {
  PutOldContent();
  for (bool otherBase : {true, false}) {
    // The header is built for the real base and target. Then the low bit of one digest's first
    // byte is flipped: the base's in the first pass, the target's in the second.
    auto h = patchwriter::headerFor(w.build.base, w.build.target);
    (otherBase ? h.baseSHA256 : h.targetSHA256)[0] ^= 1;
    Republish(
        patchwriter::makePatch(h, patchwriter::Ops().copy(0, w.build.target.size()).end().bytes()));
    Error err = Ensure();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "the content patch is not for this manifest");
    ExpectOldContentKept();
  }
}

TEST_F(BadPatch, RightLengthWrongBytes) {
  PutOldContent();
  std::string wrong = w.build.target;
  // One bit is flipped at offset 5 and the length is kept, so only the digest check after the
  // build can catch it.
  wrong[5] ^= 1;
  const std::string patch =
      patchwriter::makePatch(patchwriter::headerFor(w.build.base, w.build.target),
                             patchwriter::Ops().data(wrong).end().bytes());
  Republish(patch);
  Error err = Ensure();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "the content could not be built: the result's SHA-256 is " +
                            testsupport::Sha256Hex(wrong) + ", the patch's target is " +
                            m.Content.Target.SHA256);
  ExpectOldContentKept();
}

TEST_F(BadPatch, DamagedIsReportedAsSuch) {
  PutOldContent();
  auto good = w.build.patch;
  Republish(good.substr(0, good.size() - 9));  // the gzip trailer is cut
  Error err = Ensure();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("the content could not be built: the patch is damaged: "))
      << err.Text();
  ExpectOldContentKept();
}

TEST_F(Install, ABuildFileChangedBeforeVerificationIsRefused) {
  PutOldContent();
  std::string tampered;
  // Reacts to the final verification report: the build file is written but its digest is not yet
  // checked. The .tmp file is altered at that moment.
  u->watchContent([&](const Progress& p) {
    if (p.State == "verifying" && p.Message == "Verifying 0_OruMorrow.dbc…") {
      std::string bytes = ReadAll(w.target + ".tmp");
      bytes[0] ^= 1;
      tampered = testsupport::Sha256Hex(bytes);
      ASSERT_FALSE(platform::writeFileAtomic(w.target + ".tmp", bytes));
    }
  });
  Error err = Ensure();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "the rebuilt 0_OruMorrow.dbc is not the published one (SHA-256 " +
                            tampered.substr(0, 8) + "…)");
  ExpectOldContentKept();
}

TEST_F(Install, OlderPatchesAreCleanedFromTheCache) {
  // Two patch files besides the current one and an unrelated file are placed in the cache. The
  // content-*.patch files are removed, while notes.txt stays.
  testsupport::WriteFile(w.updatesDir + "/cache/content-0000000000000000.patch", "old");
  testsupport::WriteFile(w.updatesDir + "/cache/content-1111111111111111.patch", "older");
  testsupport::WriteFile(w.updatesDir + "/cache/notes.txt", "kept");
  ASSERT_FALSE(Ensure());
  EXPECT_FALSE(Exists(w.updatesDir + "/cache/content-0000000000000000.patch"));
  EXPECT_FALSE(Exists(w.updatesDir + "/cache/content-1111111111111111.patch"));
  EXPECT_TRUE(Exists(w.updatesDir + "/cache/notes.txt"));
  EXPECT_EQ(ReadAll(w.PatchCachePath()), w.build.patch);
}

TEST_F(Install, DownloadFailuresAreWrapped) {
  // One 500 reply is queued for the patch path. The error wraps the URL and the status.
  w.http.Queue("GET", std::string(testsupport::kPatchPath), Reply::Status(500));
  Error err = Ensure();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "the content update could not be downloaded: " +
                            w.http.url(testsupport::kPatchPath) + " answered HTTP 500");
  EXPECT_EQ(u->Status()["content"]["state"], "error");
  // No content file existed before, and a failed download creates none.
  EXPECT_FALSE(Exists(w.target));
}

TEST_F(Install, AnExecutableOutsideAnInstallIsRefused) {
  w.tmp.Write("elsewhere/ORUClient-Win64-Shipping.exe", "MZ");
  // The client path points at an executable outside an install. Ensure refuses it and names the
  // path in the message.
  ASSERT_FALSE(w.cfg->change(
      [&](ConfigRecord& r) { r.ClientPath = w.tmp / "elsewhere/ORUClient-Win64-Shipping.exe"; }));
  Error err = Ensure();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            w.tmp / "elsewhere/ORUClient-Win64-Shipping.exe is not inside an Orunreach install");
  EXPECT_EQ(u->Status()["content"]["state"], "error");
}

TEST_F(Install, ConcurrentChecksDownloadOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Three threads call Ensure on one updater at once. A single patch request shows that the others
  // found the work done and did not download again.
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] {
      if (Ensure()) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(w.http.Count(testsupport::kPatchPath), 1u);
  EXPECT_EQ(ReadAll(w.target), w.build.target);
}

TEST(Prepare, WithoutAnyManifestReportsTheError) {
  ContentWorld w;
  // With the server stopped no manifest can be fetched, so Prepare fails before any content step.
  w.http.Stop();
  auto u = w.NewUpdater();
  Error err = u->Prepare(Context::Background());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("the Oru: Morrow update information could not be read: "));
  EXPECT_EQ(u->Status()["content"]["state"], "error");
  EXPECT_EQ(u->Status()["content"]["message"], err.Text());
}

TEST(Prepare, ABuildFailureIsNotReady) {
  ContentWorld w;
  w.Publish();
  ASSERT_EQ(::unlink(w.base.c_str()), 0);
  auto u = w.NewUpdater();
  Error err = u->Prepare(Context::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "the Oru: Morrow content is not ready: the game's DesignData.dbc was not found in " +
                w.contentDir + "; verify the game's files");
  // The release offer comes only after a successful prepare.
  EXPECT_EQ(u->Status()["companion"]["state"], "");
}

TEST(ContentProgress, BuildingAndHashingReportAtMostOncePerMiB) {
  ContentWorld w(6 * 1024 * 1024, 3);
  w.Publish();
  auto u = w.NewUpdater();
  auto m = Fetch(*u);
  // The first Ensure downloads and builds. Removing the record makes the second one hash, so all
  // three states have reports to inspect.
  ASSERT_FALSE(u->EnsureContent(Context::Background(), m));
  ASSERT_EQ(::unlink((w.updatesDir + "/content-state.json").c_str()), 0);
  ASSERT_FALSE(u->EnsureContent(Context::Background(), m));
  for (std::string state : {"applying", "verifying", "downloading"}) {
    SCOPED_TRACE(state);
    std::vector<int64_t> done;
    for (const auto& p : w.progress.All())
      if (p.State == state && p.Done > 0) done.push_back(p.Done);
    ASSERT_GE(done.size(), 2u);
    // Reports with progress are at least 1 MiB (1<<20 bytes) apart; reports with Done of zero are
    // left out.
    for (size_t i = 1; i < done.size(); ++i) EXPECT_GE(done[i] - done[i - 1], 1 << 20);
  }
}

// --- another companion holding the content lock --------------------------

// Child: holds the content lock until its standard input closes.
TEST(ChildRole, DISABLED_HoldContentLock) { testsupport::HoldContentLockUntilInputCloses(); }

TEST_F(Install, AnotherCompanionHoldsTheLockUntilTheDeadline) {
  testsupport::ChildTest holder("ChildRole.DISABLED_HoldContentLock",
                            {"MORROW_TEST_LOCK=" + w.updatesDir + "/content.lock"});
  // The child holds the lock until its input closes, so Ensure waits until its own deadline and
  // returns the lock error without downloading.
  ASSERT_TRUE(holder.WaitForLine("locked"));
  Error err = Ensure();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "the content lock: context deadline exceeded");
  // The waiting message is reported once, not on every retry.
  EXPECT_EQ(
      w.progress.Count("checking",
                       "Another Oru: Morrow Companion is updating the content; waiting for it…"),
      1u);
  EXPECT_EQ(u->Status()["content"]["state"], "error");
  EXPECT_EQ(w.http.Count(testsupport::kPatchPath), 0u);
  // Closing the child's input lets it let go of the lock and exit.
  holder.CloseInput();
  EXPECT_TRUE(WIFEXITED(holder.Wait()));
}

TEST_F(Install, AnotherCompanionFinishesFirst) {
  testsupport::ChildTest holder("ChildRole.DISABLED_HoldContentLock",
                            {"MORROW_TEST_LOCK=" + w.updatesDir + "/content.lock"});
  ASSERT_TRUE(holder.WaitForLine("locked"));
  // While this companion waits, the other one puts the new file in place
  // and lets go.
  u->watchContent([&](const Progress& p) {
    if (p.Message != "Another Oru: Morrow Companion is updating the content; waiting for it…")
      return;
    testsupport::WriteFile(w.target, w.build.target);
    holder.CloseInput();
  });
  // The callback fires on the waiting message, writes the finished file and frees the lock. After
  // taking the lock, the updater finds the file right and downloads nothing.
  ASSERT_FALSE(Ensure());
  EXPECT_EQ(u->Status()["content"],
            Progress({"ready", "Oru: Morrow content 7 is installed."}).toJson());
  EXPECT_EQ(w.http.Count(testsupport::kPatchPath), 0u);
  EXPECT_TRUE(WIFEXITED(holder.Wait()));
}

}  // namespace
}  // namespace morrow::companion
