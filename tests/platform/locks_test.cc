// The byte-range lock and the single-instance object, seen from this process
// and from a forked one.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace morrow::platform {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

int openRW(const std::string& path) { return open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); }

// Runs fn in a child process and returns its exit code.
template <class F>
int inChild(F fn) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// 0: the child took the byte lock; 1: it was busy; 2: an error.
int childTriesByteLock(const std::string& path) {
  return inChild([&] {
    auto locked = tryLockFile(openRW(path));
    return !locked ? 2 : *locked ? 0 : 1;
  });
}

TEST(ByteLock, TwoOpensInOneProcessExcludeEachOther) {
  TempDir tmp;
  int a = openRW(tmp / "content.lock"), b = openRW(tmp / "content.lock");
  EXPECT_EQ(tryLockFile(a).value(), true);
  EXPECT_EQ(tryLockFile(b).value(), false);
  unlockFile(a);
  EXPECT_EQ(tryLockFile(b).value(), true);
  EXPECT_EQ(tryLockFile(a).value(), false);
  close(b);  // closing frees it, as a holder that ends does
  EXPECT_EQ(tryLockFile(a).value(), true);
  close(a);
}

TEST(ByteLock, ProcessesExcludeEachOther) {
  TempDir tmp;
  std::string path = tmp / "content.lock";
  int fd = openRW(path);
  ASSERT_TRUE(tryLockFile(fd).value());
  EXPECT_EQ(childTriesByteLock(path), 1);
  unlockFile(fd);
  EXPECT_EQ(childTriesByteLock(path), 0);  // and the child's end freed it
  EXPECT_TRUE(tryLockFile(fd).value());
  close(fd);
}

TEST(ByteLock, OnlyTheFirstByteIsLocked) {
  TempDir tmp;
  int a = openRW(tmp / "f"), b = openRW(tmp / "f");
  ASSERT_TRUE(tryLockFile(a).value());
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 1;
  fl.l_len = 1;
  EXPECT_EQ(fcntl(b, F_OFD_SETLK, &fl), 0);
  close(a);
  close(b);
}

TEST(ByteLock, ABadDescriptorIsAnError) {
  auto locked = tryLockFile(-1);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().Text(), "lock: bad file descriptor");
}

TEST(InstanceMutex, OneHolderPerName) {
  TempDir tmp;
  ScopedEnv env("XDG_RUNTIME_DIR", tmp.path());
  auto first = createInstanceMutex("Local\\MorrowCompanion", tmp / "unused");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->Held());
  EXPECT_TRUE(tmp.Exists("MorrowCompanion.lock"));
  EXPECT_FALSE(tmp.Exists("unused"));

  auto second = createInstanceMutex("Local\\MorrowCompanion", tmp / "unused");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->Held());
  EXPECT_EQ(inChild([] { return createInstanceMutex("Local\\MorrowCompanion", "").value().Held() ? 0 : 1; }), 1);
  // Another name is another object.
  EXPECT_TRUE(createInstanceMutex("Local\\Other", "").value().Held());

  InstanceMutex moved = std::move(*first);
  EXPECT_TRUE(moved.Held());
  EXPECT_FALSE(first->Held());
  moved.Close();
  EXPECT_TRUE(createInstanceMutex("Local\\MorrowCompanion", "").value().Held());
}

TEST(InstanceMutex, AHolderThatEndsFreesIt) {
  TempDir tmp;
  ScopedEnv env("XDG_RUNTIME_DIR", tmp.path());
  // The child takes it and exits without closing anything.
  EXPECT_EQ(inChild([] {
              auto m = createInstanceMutex("Local\\MorrowCompanion", "");
              if (!m || !m->Held()) return 1;
              _exit(0);
            }),
            0);
  EXPECT_TRUE(createInstanceMutex("Local\\MorrowCompanion", "").value().Held());
}

TEST(InstanceMutex, WithoutARuntimeFolderUsesTheFallback) {
  TempDir tmp;
  ScopedEnv env("XDG_RUNTIME_DIR", std::nullopt);
  auto m = createInstanceMutex("Local\\MorrowCompanion", tmp / "config/MorrowCompanion");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_TRUE(m->Held());
  EXPECT_TRUE(tmp.Exists("config/MorrowCompanion/MorrowCompanion.lock"));
}

}  // namespace
}  // namespace morrow::platform
