// Removing the content file from the game folder.
#include <gtest/gtest.h>

#include <thread>

#include "companion/content_world.h"
#include "companion/content_lock.h"
#include "companion/updater.h"
#include "platform/file.h"

namespace morrow::companion {
namespace {

using core::Context;
using testsupport::ContentWorld;
using testsupport::Exists;
using testsupport::ReadAll;
using testsupport::Reply;
using testsupport::WriteFile;
using namespace std::chrono_literals;

// The content status expected after a removal; its toJson result is compared whole with
// Status()["content"].
const Progress kRemoved{"removed",
                        "0_OruMorrow.dbc was removed. It is built again when you next press Play."};

// SetUp publishes the world's manifest and build before it makes the updater, so the Refresh calls
// in each test find them.
class Removal : public ::testing::Test {
 protected:
  void SetUp() override {
    w.Publish();
    u = w.NewUpdater();
  }
  // Refresh reads the manifest, then EnsureContent builds the content file, leaving the content
  // state "ready" for the removal tests.
  void Install() {
    auto m = u->Refresh(Context::Background());
    ASSERT_TRUE(m);
    ASSERT_FALSE(u->EnsureContent(Context::Background(), *m));
  }

  ContentWorld w;
  std::unique_ptr<Updater> u;
};

// A leftover ".tmp" build file is removed along with the target and the state record. The stock
// file, the patch cache and the lock file stay, so the next Check rebuilds while the patch count
// stays at 1: no second download.
TEST_F(Removal, RemovesTheFileItsBuildFileAndTheRecord) {
  Install();
  WriteFile(w.target + ".tmp", "half-built");
  ASSERT_FALSE(u->RemoveContent());
  EXPECT_FALSE(Exists(w.target));
  EXPECT_FALSE(Exists(w.target + ".tmp"));
  EXPECT_FALSE(Exists(w.updatesDir + "/content-state.json"));
  EXPECT_EQ(u->Status()["content"], kRemoved.toJson());
  EXPECT_TRUE(w.LogHas("msg=\"Oru: Morrow content removed\" file=" + w.target));
  // The stock file and the patch cache stay...
  EXPECT_EQ(ReadAll(w.base), w.build.base);
  EXPECT_TRUE(Exists(w.PatchCachePath()));
  EXPECT_TRUE(Exists(w.updatesDir + "/content.lock"));

  // ...so the next check builds the file again without a download.
  u->Check(Context::Background());
  EXPECT_EQ(u->Status()["content"]["state"], "ready");
  EXPECT_EQ(ReadAll(w.target), w.build.target);
  EXPECT_EQ(w.http.Count(testsupport::kPatchPath), 1u);
}

// With nothing ever installed, RemoveContent still returns no error and reports the same removed
// status.
TEST_F(Removal, NoContentFileStillReportsRemoved) {
  ASSERT_FALSE(u->RemoveContent());
  EXPECT_EQ(u->Status()["content"], kRemoved.toJson());
}

// currentManifest is empty because Refresh never ran, so the default folder and file name
// (w.target) are removed.
TEST_F(Removal, WithoutAManifestTheDefaultNameAndFolderAreUsed) {
  // A first start without network: no manifest was ever read.
  WriteFile(w.target, "content");
  ASSERT_FALSE(u->currentManifest());
  ASSERT_FALSE(u->RemoveContent());
  EXPECT_FALSE(Exists(w.target));
  EXPECT_EQ(u->Status()["content"], kRemoved.toJson());
}

// After a Refresh with a changed Content.Dir and FileName, removal uses that path under w.root. A
// file at the default path is left alone, and the message names the manifest's file name.
TEST_F(Removal, TheManifestsFolderAndNameAreUsed) {
  w.manifest.Content.Dir = "Game/ORU/Content/Morrow";
  w.manifest.Content.FileName = "1_Morrow.dbc";
  w.Publish();
  ASSERT_TRUE(u->Refresh(Context::Background()));
  const std::string theirs = w.root + "/Game/ORU/Content/Morrow/1_Morrow.dbc";
  WriteFile(theirs, "content");
  WriteFile(w.target, "the default place is not touched");
  ASSERT_FALSE(u->RemoveContent());
  EXPECT_FALSE(Exists(theirs));
  EXPECT_TRUE(Exists(w.target));
  EXPECT_EQ(u->Status()["content"]["message"],
            "1_Morrow.dbc was removed. It is built again when you next press Play.");
}

// With the busy hook answering true, the error matches errBusy, and both the file and the "ready"
// state stay.
TEST_F(Removal, WhileTheGameIsBusy) {
  Install();
  u->setBusy([] { return true; });
  Error err = u->RemoveContent();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(errBusy));
  EXPECT_EQ(err.Text(), "close Orunreach first");
  EXPECT_TRUE(Exists(w.target));
  EXPECT_EQ(u->Status()["content"]["state"], "ready");
}

// With ClientPath cleared, removal fails before any content state is set, so the state stays
// empty.
TEST_F(Removal, WithoutAGameFolder) {
  ASSERT_FALSE(w.cfg->change([](ConfigRecord& r) { r.ClientPath.clear(); }));
  Error err = u->RemoveContent();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "choose where Orunreach is installed");
  EXPECT_EQ(u->Status()["content"]["state"], "");
}

// A folder with a child in it sits where the ".tmp" file would be, so its removal fails. The
// target, removed first, is already gone, but the record and the "ready" state remain: they are
// dropped only after every file is gone.
TEST_F(Removal, AFileThatCannotGoStopsTheRun) {
  Install();
  // A folder where the build file would be cannot be removed as a file.
  ASSERT_FALSE(platform::makeDirs(w.target + ".tmp/inside"));
  Error err = u->RemoveContent();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("0_OruMorrow.dbc.tmp could not be removed: ")) << err.Text();
  // The content file itself is gone already; the record and the state stay.
  EXPECT_FALSE(Exists(w.target));
  EXPECT_TRUE(Exists(w.updatesDir + "/content-state.json"));
  EXPECT_EQ(u->Status()["content"]["state"], "ready");
}

// Child: holds the content lock until its standard input closes.
TEST(ChildRole, DISABLED_HoldContentLock) { testsupport::HoldContentLockUntilInputCloses(); }

// A child process runs the disabled ChildRole test against the lock path given in MORROW_TEST_LOCK
// and prints "locked" once it holds the lock. Closing its input releases the lock, after which the
// same removal succeeds.
TEST_F(Removal, AnotherCompanionHoldingTheLock) {
  Install();
  testsupport::ChildTest holder("ChildRole.DISABLED_HoldContentLock",
                            {"MORROW_TEST_LOCK=" + w.updatesDir + "/content.lock"});
  ASSERT_TRUE(holder.WaitForLine("locked"));
  Error err = u->RemoveContent();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "another Morrow Companion is updating the content; try again in a moment");
  EXPECT_TRUE(Exists(w.target));
  holder.CloseInput();
  holder.Wait();
  ASSERT_FALSE(u->RemoveContent());
  EXPECT_FALSE(Exists(w.target));
}

// The patch is served in 16 KiB pieces 50 ms apart, so the installation is still downloading when
// RemoveContent is called. installed being true as soon as RemoveContent returns shows the removal
// waited for the installation to end.
TEST_F(Removal, WaitsForAnInstallationInProgress) {
  auto m = u->Refresh(Context::Background());
  ASSERT_TRUE(m);
  Reply slow = testsupport::FakeDownloads::File(w.build.patch);
  slow.pieceSize = 16 * 1024;
  slow.pieceDelay = 50ms;
  w.http.Queue("GET", std::string(testsupport::kPatchPath), slow);
  std::atomic<bool> installed{false};
  std::thread install([&] {
    EXPECT_FALSE(u->EnsureContent(Context::Background(), *m));
    installed = true;
  });
  while (w.progress.Count("downloading") == 0) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(u->RemoveContent());
  // The removal ran after the installation ended, and removed its file.
  EXPECT_TRUE(installed);
  install.join();
  EXPECT_EQ(w.http.Count(testsupport::kPatchPath), 1u);
  EXPECT_FALSE(Exists(w.target));
  EXPECT_EQ(u->Status()["content"], kRemoved.toJson());
}

}  // namespace
}  // namespace morrow::companion
