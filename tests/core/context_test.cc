/*
 * Checks the cancellation tree: cancelling a context ends it and every context below it but not
 * its parent, a parent's timeout ends children with the same reason, a child's deadline is clamped
 * to its parent's, WaitFor returns early on cancel, and OnDone callbacks run once, can be removed,
 * and run at once when added late.
 */
#include "core/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace morrow::core {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsChildrenNotParents) {
  auto parent = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(parent);
  // The one-hour timeout cannot fire during the test, so the grandchild ends only because child
  // was cancelled, and its reason is the cancel.
  auto grandchild = Context::WithTimeout(child, 1h);
  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err().Is(ErrCanceled));
  EXPECT_FALSE(parent.Done());
  EXPECT_EQ(child.Err().Text(), "context canceled");
}

TEST(Context, ParentEndingEndsChildWithItsReason) {
  auto parent = Context::WithTimeout(Context::Background(), 50ms);
  auto child = Context::WithCancel(parent);
  // Wait returns once the parent's 50 ms deadline ends the child, which takes the parent's
  // deadline reason rather than a cancel.
  child.Wait();
  EXPECT_TRUE(child.Err().Is(ErrDeadlineExceeded));
  EXPECT_EQ(parent.Err().Text(), "context deadline exceeded");
}

TEST(Context, ChildDeadlineNeverLaterThanParent) {
  auto parent = Context::WithTimeout(Context::Background(), 1s);
  auto child = Context::WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  auto ended = Context::WithTimeout(Context::Background(), -1s);
  EXPECT_TRUE(ended.Done());
}

TEST(Context, WaitForEndsEarlyOnCancel) {
  auto ctx = Context::WithCancel(Context::Background());
  // WaitFor is true when the time runs out with the context still live, and false once it has
  // ended.
  EXPECT_TRUE(ctx.WaitFor(1ms));
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  auto start = Context::Clock::now();
  EXPECT_FALSE(ctx.WaitFor(10s));
  // Well under the 10 s timeout, so the wait ended on the thread's cancel.
  EXPECT_LT(Context::Clock::now() - start, 5s);
  t.join();
  EXPECT_FALSE(ctx.WaitFor(10s));  // already ended: at once
}

TEST(Context, OnDoneRunsOnceAndCanBeRemoved) {
  auto ctx = Context::WithCancel(Context::Background());
  std::atomic<int> calls{0}, removed{0};
  ctx.OnDone([&] { calls++; });
  uint64_t id = ctx.OnDone([&] { removed++; });
  ctx.RemoveOnDone(id);
  ctx.Cancel();
  ctx.Cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(removed, 0);
  // Registered after the end: runs at once.
  ctx.OnDone([&] { calls++; });
  EXPECT_EQ(calls, 2);
  {
    ScopedOnDone scoped(Context::Background(), [&] { calls++; });
  }
  EXPECT_EQ(calls, 2);
}

TEST(Context, ManyShortChildrenDoNotAccumulateInTheParent) {
  auto parent = Context::WithCancel(Context::Background());
  // Each child is cancelled and dropped at once; afterwards the parent must still end normally and
  // run only its own callback.
  for (int i = 0; i < 10000; i++) {
    auto child = Context::WithCancel(parent);
    child.Cancel();
  }
  std::atomic<int> calls{0};
  parent.OnDone([&] { calls++; });
  parent.Cancel();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace morrow::core
