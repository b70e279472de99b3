/*
 * Tests for TimerSet, which sets timers on a ManualTimers service and owns them either through a
 * caller's TimerHandle slot or by itself. Each table case applies one sequence of calls, then
 * advances the clock by one second and checks whether the callback ran. Later tests cover a
 * callback that sets itself again, and dropping a slot from the thread that holds the lock a
 * running callback is waiting for.
 */
#include "base/timer_set.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qb::base {
namespace {

using namespace std::chrono_literals;

TEST(TimerSet, WhatRunsAfterEachUse) {
  struct Case {
    const char* name;
    std::function<void(TimerSet&, TimerHandle&, std::function<void()>)> use;
    bool runs;
  };
  const std::vector<Case> cases = {
      {"set into a slot", [](TimerSet& s, TimerHandle& slot, auto fn) { s.set(slot, 1s, fn); },
       true},
      {"slot set again",
       [](TimerSet& s, TimerHandle& slot, auto fn) {
         s.set(slot, 1s, fn);
         // Setting the slot again replaces its timer, so only the empty lambda is still due.
         s.set(slot, 1s, [] {});
       },
       false},
      {"slot dropped",
       [](TimerSet& s, TimerHandle& slot, auto fn) {
         s.set(slot, 1s, fn);
         s.drop(slot);
       },
       false},
      {"kept by the set", [](TimerSet& s, TimerHandle&, auto fn) { s.after(1s, fn); }, true},
      {"kept by the set, then cleared",
       [](TimerSet& s, TimerHandle&, auto fn) {
         s.after(1s, fn);
         s.clear();
       },
       false},
      {"set after clear",
       [](TimerSet& s, TimerHandle& slot, auto fn) {
         s.clear();
         s.set(slot, 1s, fn);
         // After clear the set takes no new timers: neither set nor after schedules fn.
         s.after(1s, fn);
       },
       false},
  };
  for (const auto& c : cases) {
    ManualTimers timers;
    TimerSet set(timers);
    TimerHandle slot;
    int runs = 0;
    c.use(set, slot, [&] { ++runs; });
    timers.advance(1s);
    EXPECT_EQ(runs, c.runs ? 1 : 0) << c.name;
  }
}

TEST(TimerSet, PeriodicTimerSetsItselfAgainUntilCleared) {
  ManualTimers timers;
  TimerSet set(timers);
  int ticks = 0;
  std::function<void()> tick = [&] {
    ++ticks;
    set.after(1s, tick);
  };
  // The zero delay runs first at the start of advance(3s), then again at 1s, 2s and 3s, which
  // makes four ticks.
  set.after(0s, tick);
  timers.advance(3s);
  EXPECT_EQ(ticks, 4);
  set.clear();
  timers.advance(5s);
  EXPECT_EQ(ticks, 4);
  // clear also removes the reschedule that was still pending on the service.
  EXPECT_EQ(timers.pending(), 0u);
}

// The owner drops a slot under the lock its callback is waiting for: that must not wait, and
// clear() afterwards, without the lock, waits for the callback to finish.
TEST(TimerSet, DropUnderTheCallbacksLockDoesNotWaitClearDoes) {
  ManualTimers timers;
  TimerSet set(timers);
  std::mutex ownerMu;
  TimerHandle slot;
  std::atomic<bool> entered{false}, returned{false};
  set.set(slot, 1s, [&] {
    entered = true;
    entered.notify_all();
    std::lock_guard lock(ownerMu);
    returned = true;
  });
  std::unique_lock lock(ownerMu);
  std::thread service([&] { timers.advance(1s); });
  entered.wait(false);
  set.drop(slot);  // the callback is running and waits for ownerMu
  EXPECT_FALSE(slot);
  lock.unlock();
  set.clear();
  EXPECT_TRUE(returned);
  service.join();
}

}  // namespace
}  // namespace qb::base
