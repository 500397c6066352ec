/*
 * Tests lockFile, which makes the lock file and any missing folders, waits while another holder
 * has the lock, and returns an object whose Unlock lets it go. These tests show that the callback
 * runs once when the first try finds the lock held, and not at all when the lock is free. A waiter
 * gives up with its context's error, deadline exceeded or canceled. It sees a release within about
 * one retry interval. The fork test shows that the lock keeps separate processes apart and that a
 * holder's exit frees it.
 */
#include "companion/content_lock.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace morrow::companion {
namespace {

using namespace std::chrono_literals;
using core::Context;
using testsupport::TempDir;
using Clock = std::chrono::steady_clock;

TEST(FileLock, MakesTheFolderAndFileAndLeavesThem) {
  TempDir tmp;
  // None of a/b/updates exists yet. lockFile must create the folders, and the file stays in place
  // after Unlock.
  std::string path = tmp / "a/b/updates/content.lock";
  int calls = 0;
  auto lock = lockFile(Context::Background(), path, [&] { ++calls; });
  ASSERT_TRUE(lock) << lock.error().Text();
  EXPECT_EQ(calls, 0);
  lock->Unlock();
  lock->Unlock();  // a second Unlock does nothing
  EXPECT_TRUE(tmp.Exists("a/b/updates/content.lock"));
}

TEST(FileLock, AFolderThatCannotBeMadeIsTheError) {
  TempDir tmp;
  tmp.Write("file", "x");
  // A regular file stands where a folder is needed, so making the folder fails, and the system's
  // not-a-directory text becomes the returned error.
  auto lock = lockFile(Context::Background(), tmp / "file/content.lock", nullptr);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().Text().find("not a directory") != std::string::npos, true) << lock.error().Text();
}

TEST(FileLock, AHeldLockMakesAWaiterGiveUpAtItsDeadline) {
  TempDir tmp;
  std::string path = tmp / "content.lock";
  auto held = lockFile(Context::Background(), path, nullptr);
  ASSERT_TRUE(held);

  int calls = 0;
  auto start = Clock::now();
  auto ctx = Context::WithTimeout(Context::Background(), 1s);
  auto second = lockFile(ctx, path, [&] { ++calls; });
  auto took = Clock::now() - start;
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(core::ErrDeadlineExceeded));
  EXPECT_EQ(second.error().Text(), "context deadline exceeded");
  // One call, not one per retry: the callback marks only the first time the lock is found held.
  EXPECT_EQ(calls, 1);
  EXPECT_GE(took, 1s);
  // Under two seconds: the waiter stops at its deadline plus at most one retry, not when the
  // holder lets go.
  EXPECT_LT(took, 2s);

  // Cancelled rather than timed out; no callback is fine too.
  auto cancelled = Context::WithCancel(Context::Background());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancelled.Cancel();
  });
  auto third = lockFile(cancelled, path, nullptr);
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().Is(core::ErrCanceled));
}

TEST(FileLock, AReleaseIsSeenAtTheNextTry) {
  TempDir tmp;
  std::string path = tmp / "content.lock";
  auto held = lockFile(Context::Background(), path, nullptr);
  ASSERT_TRUE(held);

  // The release moment is kept as a raw tick count and turned back into a time_point below, to
  // measure how late the waiter was.
  std::atomic<Clock::rep> releasedAt{0};
  std::jthread holder([&] {
    std::this_thread::sleep_for(400ms);
    releasedAt = Clock::now().time_since_epoch().count();
    held->Unlock();
  });
  int calls = 0;
  auto waiter = lockFile(Context::WithTimeout(Context::Background(), 10s), path, [&] { ++calls; });
  auto gotAt = Clock::now();
  ASSERT_TRUE(waiter) << waiter.error().Text();
  EXPECT_EQ(calls, 1);
  // Example: a release at t and a grant at t+260ms give a lateness of 260ms, which is inside the
  // 400ms bound.
  auto late = gotAt - Clock::time_point(Clock::duration(releasedAt.load()));
  // One retry interval, plus room for a loaded machine.
  EXPECT_LT(late, 250ms + 150ms);
}

TEST(FileLock, ProcessesExcludeEachOther) {
  TempDir tmp;
  std::string path = tmp / "content.lock";
  int toChild[2], fromChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(fromChild), 0);
  // The child takes the lock in its own process and reports 'L' or 'E' on one pipe. It then holds
  // the lock until a byte arrives on the other pipe.
  pid_t pid = fork();
  if (pid == 0) {
    auto lock = lockFile(Context::Background(), path, nullptr);
    char c = lock ? 'L' : 'E';
    (void)!write(fromChild[1], &c, 1);
    (void)!read(toChild[0], &c, 1);  // hold it until told
    _exit(0);                         // ending frees it
  }
  char c = 0;
  ASSERT_EQ(read(fromChild[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');

  int calls = 0;
  // The child is still waiting for its byte, so within 300ms this try can only fail, after one
  // callback call.
  auto busy = lockFile(Context::WithTimeout(Context::Background(), 300ms), path, [&] { ++calls; });
  EXPECT_FALSE(busy);
  EXPECT_EQ(calls, 1);

  (void)!write(toChild[1], "x", 1);
  // The byte lets the child exit, and its exit frees the lock, so this waiter gets it well within
  // ten seconds.
  auto mine = lockFile(Context::WithTimeout(Context::Background(), 10s), path, nullptr);
  EXPECT_TRUE(mine);
  int status = 0;
  waitpid(pid, &status, 0);
  for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) close(fd);
}

}  // namespace
}  // namespace morrow::companion
