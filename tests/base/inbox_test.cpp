/*
 * Tests Inbox, a bounded first-in first-out queue shared between threads. tryPush and tryPop never
 * wait, while push, pop and popUntil wait under a Context and give up when it ends, when the inbox
 * is closed, or at a deadline. Closing refuses new items but lets queued ones be drained. The last
 * test shows the intended pattern: a timer and other sources push variant events into one inbox
 * that a single loop reads.
 */
#include "base/inbox.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace qb::base {
namespace {

using namespace std::chrono_literals;

constexpr auto kLong = 5s;

TEST(Inbox, BoundedFifo) {
  Inbox<int> box(2);
  EXPECT_TRUE(box.tryPush(1));
  EXPECT_TRUE(box.tryPush(2));
  EXPECT_FALSE(box.tryPush(3)) << "full";
  EXPECT_EQ(box.size(), 2u);
  auto bg = Context::background();
  EXPECT_EQ(box.pop(bg), 1);
  // After one pop frees a slot, a push fits again, and the order stays first-in first-out.
  EXPECT_TRUE(box.tryPush(4));
  EXPECT_EQ(box.pop(bg), 2);
  EXPECT_EQ(box.tryPop(), 4);
  EXPECT_EQ(box.tryPop(), std::nullopt);
  // A requested capacity of 0 is raised to 1.
  EXPECT_EQ(Inbox<int>(0).capacity(), 1u);
}

TEST(Inbox, CloseRefusesPushesButKeepsQueuedItems) {
  Inbox<int> box(4);
  auto bg = Context::background();
  ASSERT_TRUE(box.tryPush(7));
  box.close();
  EXPECT_FALSE(box.tryPush(8));
  EXPECT_FALSE(box.push(bg, 9));
  EXPECT_EQ(box.pop(bg), 7);
  EXPECT_EQ(box.pop(bg), std::nullopt) << "closed and empty: no wait";
}

// Each blocked call must wake for the reason given, from another thread.
TEST(Inbox, BlockedCallsWake) {
  struct Case {
    const char* name;
    bool blockedPush;  // else a blocked pop
    bool byCancel;     // else by close
  };
  const Case cases[] = {
      {"pop, cancel", false, true},
      {"pop, close", false, false},
      {"push into full, cancel", true, true},
      {"push into full, close", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Inbox<int> box(1);
    if (c.blockedPush) {
      ASSERT_TRUE(box.tryPush(1));
    }
    auto ctx = Context::background().withCancel();
    // The waker may act before or after the main thread starts waiting, and either order must end
    // the wait.
    std::thread waker([&] { c.byCancel ? ctx.cancel() : box.close(); });
    if (c.blockedPush) {
      EXPECT_FALSE(box.push(ctx, 2));
    } else {
      EXPECT_EQ(box.pop(ctx), std::nullopt);
    }
    waker.join();
  }
}

TEST(Inbox, DoneContextWinsOverQueuedItems) {
  Inbox<int> box(1);
  ASSERT_TRUE(box.tryPush(1));
  auto ctx = Context::background().withCancel();
  ctx.cancel();
  // The context is honoured before the queue: a done context answers nullopt even with an item
  // waiting.
  EXPECT_EQ(box.pop(ctx), std::nullopt);
  EXPECT_EQ(box.size(), 1u) << "the item stays for the next reader";
}

TEST(Inbox, PushWaitsForRoom) {
  Inbox<int> box(1);
  auto bg = Context::background();
  ASSERT_TRUE(box.tryPush(1));
  // The producer blocks on the full box until the main thread's first pop makes room.
  std::thread producer([&] { EXPECT_TRUE(box.push(bg, 2)); });
  EXPECT_EQ(box.pop(bg), 1);
  EXPECT_EQ(box.pop(bg), 2);
  producer.join();
}

TEST(Inbox, PopUntilGivesUpAtTheDeadline) {
  Inbox<int> box(1);
  const auto until = Clock::now() + 20ms;
  EXPECT_EQ(box.popUntil(Context::background(), until), std::nullopt);
  // popUntil returns no earlier than its deadline.
  EXPECT_GE(Clock::now(), until);
}

TEST(Inbox, ConcurrentProducersLoseNothing) {
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  // A capacity of 8 for 8000 items forces producers to block on a full box again and again; a set
  // of distinct values then shows none were lost or doubled, and the 30s timeout bounds a hang.
  Inbox<int> box(8);
  auto ctx = Context::background().withTimeout(30s);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(box.push(ctx, p * kEach + i));
    });
  std::set<int> seen;
  for (int n = 0; n < kProducers * kEach; ++n) {
    auto v = box.pop(ctx);
    ASSERT_TRUE(v);
    seen.insert(*v);
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(seen.size(), std::size_t{kProducers * kEach});
  EXPECT_EQ(box.size(), 0u);
}

// The intended use: one loop waits for the first of several sources.
TEST(Inbox, SelectsFirstOfTimerAndLine) {
  struct Tick {};
  using Event = std::variant<Tick, std::string>;
  ManualTimers timers;
  Inbox<Event> box(4);
  auto ctx = Context::background().withCancel();
  TimerHandle tick = timers.after(5s, [&] { box.tryPush(Tick{}); });

  ASSERT_TRUE(box.tryPush(std::string("line")));
  auto first = box.pop(ctx);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<std::string>(*first), "line");

  timers.advance(5s);
  // advance runs the timer callback on this thread, so the Tick is already queued; kLong only
  // bounds the wait.
  auto second = box.popUntil(ctx, Clock::now() + kLong);
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::holds_alternative<Tick>(*second));
}

}  // namespace
}  // namespace qb::base
