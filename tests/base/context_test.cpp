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
  bg.cancel();
  bool ran = false;
  auto sub = bg.on_done([&] { ran = true; });
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err());
  EXPECT_FALSE(bg.deadline());
  EXPECT_FALSE(bg.wait_for(1ms));
  EXPECT_FALSE(ran);
  EXPECT_EQ(bg.waiters(), 0u);
}

TEST(Context, CancelFlowsDownNeverUp) {
  auto root = Context::background().with_cancel();
  auto a = root.with_cancel();
  auto a1 = a.with_cancel();
  auto b = root.with_cancel();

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
  auto parent = Context::background().with_cancel();
  parent.cancel();
  auto child = parent.with_cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(child.err()->is(kCancelled));
}

// The first cause wins, whichever way it reaches the context.
TEST(Context, FirstCauseWins) {
  struct Case {
    const char* name;
    bool cancel_first;
    bool via_parent;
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
    auto parent = Context::background().with_timeout(10s, timers);
    auto ctx = c.via_parent ? parent.with_cancel() : parent;
    if (c.cancel_first) ctx.cancel();
    timers.advance(10s);
    ctx.cancel();
    ASSERT_TRUE(ctx.done());
    EXPECT_TRUE(ctx.err()->is(*c.want)) << ctx.err()->text();
  }
}

TEST(Context, DeadlineFiresExactlyAtItsTime) {
  ManualTimers timers;
  auto ctx = Context::background().with_timeout(10s, timers);
  EXPECT_EQ(ctx.deadline(), timers.now() + 10s);
  timers.advance(10s - 1ns);
  EXPECT_FALSE(ctx.done());
  timers.advance(1ns);
  EXPECT_TRUE(ctx.done());
  EXPECT_EQ(ctx.err()->text(), "context deadline exceeded");
}

TEST(Context, NearestDeadlineWins) {
  ManualTimers timers;
  const auto t0 = timers.now();
  auto parent = Context::background().with_timeout(5s, timers);
  auto later = parent.with_timeout(10s, timers);
  auto sooner = parent.with_timeout(2s, timers);
  EXPECT_EQ(later.deadline(), t0 + 5s);
  EXPECT_EQ(sooner.deadline(), t0 + 2s);
  EXPECT_EQ(parent.with_cancel().deadline(), t0 + 5s);

  timers.advance(2s);
  EXPECT_TRUE(sooner.done());
  EXPECT_FALSE(parent.done());
  timers.advance(3s);
  EXPECT_TRUE(later.done());
  EXPECT_TRUE(later.err()->is(kDeadlineExceeded));
}

TEST(Context, PastDeadlineIsDoneAtOnce) {
  ManualTimers timers;
  auto ctx = Context::background().with_deadline(timers.now() - 1s, timers);
  EXPECT_TRUE(ctx.done());
  EXPECT_TRUE(ctx.err()->is(kDeadlineExceeded));
  EXPECT_EQ(timers.pending(), 0u);
}

TEST(Context, EarlyCancelOrDropReleasesTheDeadlineTimer) {
  ManualTimers timers;
  auto cancelled = Context::background().with_timeout(1h, timers);
  { auto dropped = Context::background().with_timeout(1h, timers); }
  cancelled.cancel();
  EXPECT_EQ(timers.pending(), 0u);
}

TEST(Context, OnDoneAfterDoneRunsAtOnceOnCaller) {
  auto ctx = Context::background().with_cancel();
  ctx.cancel();
  std::thread::id ran_on;
  auto sub = ctx.on_done([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(Context, OnDoneRunsOnceOnCancellerWithoutLocks) {
  auto ctx = Context::background().with_cancel();
  int runs = 0;
  bool inner_ran = false;
  std::thread::id ran_on;
  Subscription inner;
  auto sub = ctx.on_done([&] {
    ++runs;
    ran_on = std::this_thread::get_id();
    // Would deadlock if a lock were held: the context is usable from its own callback.
    EXPECT_TRUE(ctx.err()->is(kCancelled));
    inner = ctx.on_done([&] { inner_ran = true; });
  });
  std::thread canceller([&] { ctx.cancel(); });
  canceller.join();
  ctx.cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(inner_ran);
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

TEST(Context, DroppedSubscriptionNeverFires) {
  auto ctx = Context::background().with_cancel();
  bool dropped_ran = false;
  bool moved_ran = false;
  Subscription kept;
  {
    auto dropped = ctx.on_done([&] { dropped_ran = true; });
    auto moved = ctx.on_done([&] { moved_ran = true; });
    kept = std::move(moved);
  }
  EXPECT_EQ(ctx.waiters(), 1u);
  ctx.cancel();
  EXPECT_FALSE(dropped_ran);
  EXPECT_TRUE(moved_ran);
}

TEST(Context, SubscriptionMayBeDroppedInsideItsCallback) {
  auto ctx = Context::background().with_cancel();
  Subscription sub;
  bool ran = false;
  sub = ctx.on_done([&] {
    ran = true;
    sub.reset();
  });
  ctx.cancel();
  EXPECT_TRUE(ran);
}

// An owner that drops its subscription and then dies must not be called into afterwards: the
// drop waits for a callback already running on another thread.
TEST(Context, DroppingWaitsForRunningCallback) {
  auto ctx = Context::background().with_cancel();
  auto entered = Context::background().with_cancel();
  auto release = Context::background().with_cancel();
  auto reset_done = Context::background().with_cancel();
  std::atomic<bool> in_callback{false};
  auto sub = ctx.on_done([&] {
    in_callback = true;
    entered.cancel();
    release.wait_for(kLong);
    in_callback = false;
  });
  std::thread canceller([&] { ctx.cancel(); });
  ASSERT_TRUE(entered.wait_for(kLong));
  std::thread dropper([&] {
    sub.reset();
    EXPECT_FALSE(in_callback.load());
    reset_done.cancel();
  });
  EXPECT_FALSE(reset_done.wait_for(20ms));
  release.cancel();
  EXPECT_TRUE(reset_done.wait_for(kLong));
  dropper.join();
  canceller.join();
}

TEST(Context, ShortLivedChildrenDoNotAccumulate) {
  ManualTimers timers;
  auto parent = Context::background().with_cancel();
  for (int i = 0; i < 10'000; ++i) {
    auto child = parent.with_cancel();
    auto timed = parent.with_timeout(1h, timers);
    auto sub = child.on_done([] {});
    if (i % 2 == 0) child.cancel();
  }
  EXPECT_EQ(parent.waiters(), 0u);
  EXPECT_EQ(timers.pending(), 0u);
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto ctx = Context::background().with_cancel();
  std::thread canceller([&] { ctx.cancel(); });
  EXPECT_TRUE(ctx.wait_for(kLong));
  ctx.wait();
  canceller.join();
  EXPECT_TRUE(ctx.wait_for(std::chrono::nanoseconds::max()));
}

TEST(Context, RealDeadlinePasses) {
  const auto start = Clock::now();
  auto ctx = Context::background().with_timeout(20ms);
  EXPECT_TRUE(ctx.wait_for(kLong));
  EXPECT_GE(Clock::now() - start, 20ms);
  EXPECT_TRUE(ctx.err()->is(kDeadlineExceeded));
}

// Cancelling a parent while other threads add and drop children: every child still alive at the
// end is done, and nothing is left registered.
TEST(Context, ConcurrentChildrenAndCancel) {
  auto parent = Context::background().with_cancel();
  std::vector<Context> kept(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kept.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        auto child = parent.with_cancel();
        auto grandchild = child.with_cancel();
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
