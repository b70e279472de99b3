/*
 * Tests a tree of cancellation contexts: background() is a root that never ends, and children made
 * by withCancel, withTimeout and withDeadline end when cancelled, when their deadline passes, or
 * when an ancestor ends. Where exact timing matters, deadlines run on ManualTimers and fire only
 * when advance() is called; one test uses the real clock. onDone subscriptions fire once, on the
 * thread that ended the context, without a lock held. Other tests use waiters() and pending() to
 * check that dropped children, subscriptions and timers leave nothing registered.
 */
#include "base/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace qb {
namespace {

using namespace std::chrono_literals;
using base::ManualTimers;

constexpr auto kLong = 5s;  // upper bound for waits that should end at once

TEST(Context, BackgroundIsNeverDone) {
  auto bg = Context::background();
  // Cancelling background has no effect: done, err and deadline stay empty, and the onDone
  // callback is neither run nor recorded as a waiter.
  bg.cancel();
  bool ran = false;
  auto sub = bg.onDone([&] { ran = true; });
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err());
  EXPECT_FALSE(bg.deadline());
  EXPECT_FALSE(bg.waitFor(1ms));
  EXPECT_FALSE(ran);
  EXPECT_EQ(bg.waiters(), 0u);
}

TEST(Context, CancelFlowsDownNeverUp) {
  auto root = Context::background().withCancel();
  auto a = root.withCancel();
  auto a1 = a.withCancel();
  auto b = root.withCancel();

  a.cancel();
  EXPECT_TRUE(a.done());
  EXPECT_TRUE(a1.done());
  EXPECT_FALSE(root.done());
  EXPECT_FALSE(b.done());
  ASSERT_TRUE(a1.err());
  EXPECT_TRUE(a1.err()->is(kCancelled));
  EXPECT_EQ(a1.err()->text(), "context canceled");

  root.cancel();
  EXPECT_TRUE(b.done());
  EXPECT_TRUE(root.err()->is(kCancelled));
}

TEST(Context, ChildOfDoneParentIsBornDone) {
  auto parent = Context::background().withCancel();
  parent.cancel();
  auto child = parent.withCancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(child.err()->is(kCancelled));
}

// The first cause wins, whichever way it reaches the context.
TEST(Context, FirstCauseWins) {
  struct Case {
    const char* name;
    bool cancelFirst;
    bool viaParent;
    const Sentinel* want;
  };
  const Case cases[] = {
      {"deadline then cancel", false, false, &kDeadlineExceeded},
      {"cancel then deadline", true, false, &kCancelled},
      {"parent deadline then cancel", false, true, &kDeadlineExceeded},
      {"cancel then parent deadline", true, true, &kCancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualTimers timers;
    auto parent = Context::background().withTimeout(10s, timers);
    // When viaParent is false the context under test is the timed one itself; otherwise it is a
    // cancel-only child that learns of the deadline only through its parent.
    auto ctx = c.viaParent ? parent.withCancel() : parent;
    // Example: in "cancel then deadline" err is kCancelled before the 10s timer fires, and the
    // firing does not replace it; in "deadline then cancel" the timer sets kDeadlineExceeded and
    // the cancel below keeps it.
    if (c.cancelFirst) ctx.cancel();
    timers.advance(10s);
    ctx.cancel();
    ASSERT_TRUE(ctx.done());
    EXPECT_TRUE(ctx.err()->is(*c.want)) << ctx.err()->text();
  }
}

TEST(Context, DeadlineFiresExactlyAtItsTime) {
  ManualTimers timers;
  auto ctx = Context::background().withTimeout(10s, timers);
  EXPECT_EQ(ctx.deadline(), timers.now() + 10s);
  // One nanosecond short of 10s the context is still open; the last nanosecond reaches the
  // deadline exactly, so it fires at the deadline, not after it.
  timers.advance(10s - 1ns);
  EXPECT_FALSE(ctx.done());
  timers.advance(1ns);
  EXPECT_TRUE(ctx.done());
  EXPECT_EQ(ctx.err()->text(), "context deadline exceeded");
}

TEST(Context, NearestDeadlineWins) {
  ManualTimers timers;
  const auto t0 = timers.now();
  auto parent = Context::background().withTimeout(5s, timers);
  auto later = parent.withTimeout(10s, timers);
  auto sooner = parent.withTimeout(2s, timers);
  // A child's deadline is the earlier of its own and its parent's: later asks for t0+10s but gets
  // t0+5s, and a plain withCancel child inherits t0+5s.
  EXPECT_EQ(later.deadline(), t0 + 5s);
  EXPECT_EQ(sooner.deadline(), t0 + 2s);
  EXPECT_EQ(parent.withCancel().deadline(), t0 + 5s);

  timers.advance(2s);
  EXPECT_TRUE(sooner.done());
  EXPECT_FALSE(parent.done());
  // 2s plus 3s reaches the parent's t0+5s, so later ends through its parent while its own 10s has
  // not yet passed.
  timers.advance(3s);
  EXPECT_TRUE(later.done());
  EXPECT_TRUE(later.err()->is(kDeadlineExceeded));
}

TEST(Context, PastDeadlineIsDoneAtOnce) {
  ManualTimers timers;
  auto ctx = Context::background().withDeadline(timers.now() - 1s, timers);
  EXPECT_TRUE(ctx.done());
  EXPECT_TRUE(ctx.err()->is(kDeadlineExceeded));
  // A deadline already in the past ends the context at creation and arms no timer.
  EXPECT_EQ(timers.pending(), 0u);
}

TEST(Context, EarlyCancelOrDropReleasesTheDeadlineTimer) {
  ManualTimers timers;
  auto cancelled = Context::background().withTimeout(1h, timers);
  { auto dropped = Context::background().withTimeout(1h, timers); }
  cancelled.cancel();
  EXPECT_EQ(timers.pending(), 0u);
}

TEST(Context, OnDoneAfterDoneRunsAtOnceOnCaller) {
  auto ctx = Context::background().withCancel();
  ctx.cancel();
  std::thread::id ranOn;
  auto sub = ctx.onDone([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(Context, OnDoneRunsOnceOnCancellerWithoutLocks) {
  auto ctx = Context::background().withCancel();
  int runs = 0;
  bool innerRan = false;
  std::thread::id ranOn;
  Subscription inner;
  auto sub = ctx.onDone([&] {
    ++runs;
    ranOn = std::this_thread::get_id();
    // Would deadlock if a lock were held: the context is usable from its own callback.
    EXPECT_TRUE(ctx.err()->is(kCancelled));
    inner = ctx.onDone([&] { innerRan = true; });
  });
  // The callback runs on the canceller thread; the second cancel on the main thread does not run
  // it again. The subscription made inside the callback, on an already-done context, runs at once.
  std::thread canceller([&] { ctx.cancel(); });
  canceller.join();
  ctx.cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(innerRan);
  EXPECT_NE(ranOn, std::this_thread::get_id());
}

TEST(Context, DroppedSubscriptionNeverFires) {
  auto ctx = Context::background().withCancel();
  bool droppedRan = false;
  bool movedRan = false;
  Subscription kept;
  {
    auto dropped = ctx.onDone([&] { droppedRan = true; });
    auto moved = ctx.onDone([&] { movedRan = true; });
    kept = std::move(moved);
  }
  // Only the moved subscription is still registered; the one destroyed at the end of the block
  // removed itself.
  EXPECT_EQ(ctx.waiters(), 1u);
  ctx.cancel();
  EXPECT_FALSE(droppedRan);
  EXPECT_TRUE(movedRan);
}

TEST(Context, SubscriptionMayBeDroppedInsideItsCallback) {
  auto ctx = Context::background().withCancel();
  Subscription sub;
  bool ran = false;
  sub = ctx.onDone([&] {
    ran = true;
    // Dropping a subscription inside its own callback must not wait on itself, even though a drop
    // from another thread waits for a running callback.
    sub.reset();
  });
  ctx.cancel();
  EXPECT_TRUE(ran);
}

// An owner that drops its subscription and then dies must not be called into afterwards: the
// drop waits for a callback already running on another thread.
TEST(Context, DroppingWaitsForRunningCallback) {
  auto ctx = Context::background().withCancel();
  // entered, release and resetDone act only as one-shot signals between threads: cancel() raises
  // the signal and waitFor waits for it.
  auto entered = Context::background().withCancel();
  auto release = Context::background().withCancel();
  auto resetDone = Context::background().withCancel();
  std::atomic<bool> inCallback{false};
  auto sub = ctx.onDone([&] {
    inCallback = true;
    entered.cancel();
    release.waitFor(kLong);
    inCallback = false;
  });
  std::thread canceller([&] { ctx.cancel(); });
  ASSERT_TRUE(entered.waitFor(kLong));
  std::thread dropper([&] {
    sub.reset();
    EXPECT_FALSE(inCallback.load());
    resetDone.cancel();
  });
  // The callback is held inside release.waitFor, so sub.reset on the dropper thread is expected to
  // block and resetDone stays open through this 20ms wait.
  EXPECT_FALSE(resetDone.waitFor(20ms));
  release.cancel();
  EXPECT_TRUE(resetDone.waitFor(kLong));
  dropper.join();
  canceller.join();
}

TEST(Context, ShortLivedChildrenDoNotAccumulate) {
  ManualTimers timers;
  auto parent = Context::background().withCancel();
  for (int i = 0; i < 10'000; ++i) {
    auto child = parent.withCancel();
    auto timed = parent.withTimeout(1h, timers);
    // Each iteration makes and drops a child, a timed child and a subscription, cancelling every
    // second child first, so both the cancel path and the drop path must unregister from the
    // parent and release the timer.
    auto sub = child.onDone([] {});
    if (i % 2 == 0) child.cancel();
  }
  EXPECT_EQ(parent.waiters(), 0u);
  EXPECT_EQ(timers.pending(), 0u);
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto ctx = Context::background().withCancel();
  std::thread canceller([&] { ctx.cancel(); });
  EXPECT_TRUE(ctx.waitFor(kLong));
  ctx.wait();
  canceller.join();
  // An already-done context answers true even when given the largest possible duration.
  EXPECT_TRUE(ctx.waitFor(std::chrono::nanoseconds::max()));
}

TEST(Context, RealDeadlinePasses) {
  const auto start = Clock::now();
  auto ctx = Context::background().withTimeout(20ms);
  EXPECT_TRUE(ctx.waitFor(kLong));
  // On the real clock the wait ends no earlier than the 20ms timeout.
  EXPECT_GE(Clock::now() - start, 20ms);
  EXPECT_TRUE(ctx.err()->is(kDeadlineExceeded));
}

// Cancelling a parent while other threads add and drop children: every child still alive at the
// end is done, and nothing is left registered.
TEST(Context, ConcurrentChildrenAndCancel) {
  auto parent = Context::background().withCancel();
  std::vector<Context> kept(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kept.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        auto child = parent.withCancel();
        auto grandchild = child.withCancel();
        // The grandchild from iteration 250 outlives its loop; whether it was made before or after
        // the parent was cancelled, it must end up done.
        if (i == 250) kept[t] = grandchild;
      }
    });
  }
  std::thread canceller([&] { parent.cancel(); });
  for (auto& t : threads) t.join();
  canceller.join();
  for (const auto& c : kept) EXPECT_TRUE(c.done());
  EXPECT_EQ(parent.waiters(), 0u);
}

}  // namespace
}  // namespace qb
