// The byte-range lock and the single-instance object, seen from this process
// and from a forked one.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/file_lock.h"
#include "platform/platform.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace morrow::platform {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

ByteLock openLock(const std::string& path) {
  auto lock = ByteLock::Open(path);
  EXPECT_TRUE(lock) << lock.error().Text();
  return lock ? std::move(*lock) : ByteLock();
}

// Runs fn in a child process and returns its exit code.
template <class F>
int inChild(F fn) {
  pid_t pid = fork();
  // The child ends with fn's result through _exit, skipping teardown of the copied test framework.
  // A child killed by a signal is reported as -1.
  if (pid == 0) _exit(fn());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// 0: the child took the byte lock; 1: it was busy; 2: an error.
int childTriesByteLock(const std::string& path) {
  return inChild([&] {
    auto locked = openLock(path).TryLock();
    // TryLock gives an error, or whether the lock was taken: error maps to 2, taken to 0, busy to
    // 1.
    return !locked ? 2 : *locked ? 0 : 1;
  });
}

TEST(ByteLock, TwoOpensInOneProcessExcludeEachOther) {
  TempDir tmp;
  // Two opens of one path in one process still exclude each other, so the lock belongs to each
  // open and not to the process as a whole.
  ByteLock a = openLock(tmp / "content.lock"), b = openLock(tmp / "content.lock");
  EXPECT_EQ(a.TryLock().value(), true);
  EXPECT_EQ(b.TryLock().value(), false);
  a.Unlock();
  EXPECT_EQ(b.TryLock().value(), true);
  EXPECT_EQ(a.TryLock().value(), false);
  b.Close();  // closing frees it, as a holder that ends does
  EXPECT_EQ(a.TryLock().value(), true);
}

TEST(ByteLock, ProcessesExcludeEachOther) {
  TempDir tmp;
  std::string path = tmp / "content.lock";
  ByteLock lock = openLock(path);
  ASSERT_TRUE(lock.TryLock().value());
  EXPECT_EQ(childTriesByteLock(path), 1);
  lock.Unlock();
  // The child exited while holding the lock. Its exit released it, so the parent's next TryLock
  // succeeds.
  EXPECT_EQ(childTriesByteLock(path), 0);  // and the child's end freed it
  EXPECT_TRUE(lock.TryLock().value());
}

TEST(ByteLock, OnlyTheFirstByteIsLocked) {
  TempDir tmp;
  ByteLock a = openLock(tmp / "f");
  ASSERT_TRUE(a.TryLock().value());
  int b = open((tmp / "f").c_str(), O_RDWR | O_CLOEXEC);
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 1;
  fl.l_len = 1;
  // An open-file-description lock on a second descriptor conflicts even within one process. Byte 1
  // is free and byte 0 is held, so a locks only the first byte.
  EXPECT_EQ(fcntl(b, F_OFD_SETLK, &fl), 0);
  fl.l_start = 0;
  EXPECT_NE(fcntl(b, F_OFD_SETLK, &fl), 0);  // the first byte is a's
  close(b);
}

TEST(ByteLock, OpenMakesTheFileAndAClosedLockIsAnError) {
  TempDir tmp;
  ByteLock lock = openLock(tmp / "content.lock");
  EXPECT_TRUE(tmp.Exists("content.lock"));
  struct stat st {};
  ASSERT_EQ(stat((tmp / "content.lock").c_str(), &st), 0);
  // ByteLock::Open creates the lock file as 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  lock.Close();
  auto locked = lock.TryLock();
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().Text(), "lock: bad file descriptor");
  lock.Unlock();  // nothing to release: no effect
  EXPECT_EQ(ByteLock().TryLock().error().Text(), "lock: bad file descriptor");

  auto missingFolder = ByteLock::Open(tmp / "none/content.lock");
  ASSERT_FALSE(missingFolder);
  EXPECT_EQ(missingFolder.error().Text(),
            "open " + (tmp / "none/content.lock") + ": no such file or directory");
}

TEST(InstanceMutex, OneHolderPerName) {
  TempDir tmp;
  ScopedEnv env("XDG_RUNTIME_DIR", tmp.path());
  // With XDG_RUNTIME_DIR set, the lock file goes there, named after the part after "Local\\". The
  // fallback folder given as the second argument is not created.
  auto first = createInstanceMutex("Local\\MorrowCompanion", tmp / "unused");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->Held());
  EXPECT_TRUE(tmp.Exists("MorrowCompanion.lock"));
  EXPECT_FALSE(tmp.Exists("unused"));

  auto second = createInstanceMutex("Local\\MorrowCompanion", tmp / "unused");
  ASSERT_TRUE(second);
  // A second create of a held name succeeds but reports not Held, both in this process and in a
  // child.
  EXPECT_FALSE(second->Held());
  EXPECT_EQ(inChild([] { return createInstanceMutex("Local\\MorrowCompanion", "").value().Held() ? 0 : 1; }), 1);
  // Another name is another object.
  EXPECT_TRUE(createInstanceMutex("Local\\Other", "").value().Held());

  InstanceMutex moved = std::move(*first);
  EXPECT_TRUE(moved.Held());
  // Moving hands the hold to the new object, and the moved-from object reports not Held. After
  // Close, a fresh create holds the name again.
  EXPECT_FALSE(first->Held());
  moved.Close();
  EXPECT_FALSE(moved.Held());
  EXPECT_TRUE(createInstanceMutex("Local\\MorrowCompanion", "").value().Held());
}

TEST(InstanceMutex, AHolderThatEndsFreesIt) {
  TempDir tmp;
  ScopedEnv env("XDG_RUNTIME_DIR", tmp.path());
  // The child takes it and exits without closing anything.
  EXPECT_EQ(inChild([] {
              auto m = createInstanceMutex("Local\\MorrowCompanion", "");
              if (!m || !m->Held()) return 1;
              // _exit ends the child without running destructors, so only the process ending frees
              // the mutex.
              _exit(0);
            }),
            0);
  EXPECT_TRUE(createInstanceMutex("Local\\MorrowCompanion", "").value().Held());
}

TEST(InstanceMutex, WithoutARuntimeFolderUsesTheFallback) {
  TempDir tmp;
  ScopedEnv env("XDG_RUNTIME_DIR", std::nullopt);
  // With XDG_RUNTIME_DIR unset, the fallback folder is used and its missing parent "config" is
  // created.
  auto m = createInstanceMutex("Local\\MorrowCompanion", tmp / "config/MorrowCompanion");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_TRUE(m->Held());
  EXPECT_TRUE(tmp.Exists("config/MorrowCompanion/MorrowCompanion.lock"));
}

}  // namespace
}  // namespace morrow::platform
