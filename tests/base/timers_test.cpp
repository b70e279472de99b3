/*
 * Tests for the timer service. ManualTimers is driven on a simulated clock through advance and
 * runDue, while the process-wide timers() runs callbacks on another thread. A TimerHandle returned
 * by after owns its timer, so letting go of the handle stops the timer, whereas afterDetached and
 * detach leave the timer to the service. The tests fix the run order, the value stop returns,
 * waiting on a callback that is still running, and that contexts and manual timers alone start no
 * runtime thread.
 */
#include "base/timers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/runtime.hpp"

namespace qb::base {
namespace {

using namespace std::chrono_literals;

TEST(ManualTimers, RunsInDueOrderThenSetOrder) {
  ManualTimers timers;
  const auto t0 = timers.now();
  std::vector<std::string> ran;
  auto record = [&](std::string name) {
    // Each callback records its name together with the simulated seconds since t0 at which it ran.
    return [&, name] { ran.push_back(name + "@" + std::to_string((timers.now() - t0) / 1s)); };
  };
  timers.afterDetached(30s, record("c"));
  timers.afterDetached(10s, record("a1"));
  timers.afterDetached(20s, record("b"));
  timers.afterDetached(10s, record("a2"));

  timers.advance(25s);
  EXPECT_EQ(ran, (std::vector<std::string>{"a1@10", "a2@10", "b@20"}));
  EXPECT_EQ(timers.now(), t0 + 25s);
  // nextDue reports the earliest pending due time and is empty once nothing is left.
  EXPECT_EQ(timers.nextDue(), t0 + 30s);
  timers.advance(5s);
  EXPECT_EQ(ran.back(), "c@30");
  EXPECT_FALSE(timers.nextDue());
}

TEST(ManualTimers, TimersSetByCallbacksRunWhenDueWithinTheSameAdvance) {
  ManualTimers timers;
  std::vector<std::string> ran;
  timers.afterDetached(10s, [&] {
    ran.push_back("first");
    timers.afterDetached(5s, [&] { ran.push_back("inside"); });
    timers.afterDetached(15s, [&] { ran.push_back("beyond"); });
  });
  // "inside" is due at 15s, within the 20s advance, so it runs; "beyond" is due at 25s and stays
  // pending.
  timers.advance(20s);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "inside"}));
  EXPECT_EQ(timers.pending(), 1u);
}

TEST(ManualTimers, ZeroDelayNeverRunsInline) {
  ManualTimers timers;
  bool ran = false;
  // Even with a zero delay, the callback waits for runDue or advance rather than running inside
  // afterDetached.
  timers.afterDetached(0s, [&] { ran = true; });
  EXPECT_FALSE(ran);
  timers.runDue();
  EXPECT_TRUE(ran);
}

// stop() answers "did this call keep the function from running?".
TEST(ManualTimers, StopReportsWhetherStillPending) {
  ManualTimers timers;
  int runs = 0;

  auto stopped = timers.after(10s, [&] { ++runs; });
  EXPECT_TRUE(stopped.pending());
  EXPECT_TRUE(stopped.stop());
  EXPECT_FALSE(stopped.stop()) << "a second stop finds nothing pending";
  EXPECT_EQ(timers.pending(), 0u);

  auto fired = timers.after(10s, [&] { ++runs; });
  TimerHandle self;
  bool stopFromInside = true;
  // self is assigned only after the call to after returns, but the callback reads it when it runs
  // at 10s, so it sees the handle of its own timer.
  self = timers.after(10s, [&] { stopFromInside = self.stop(); });
  timers.advance(10s);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(fired.pending());
  EXPECT_FALSE(fired.stop()) << "already ran";
  EXPECT_FALSE(stopFromInside) << "running is not pending";
  EXPECT_FALSE(TimerHandle{}.stop());
}

// What a handle's end does to its timer, by the way the handle goes.
TEST(ManualTimers, HandleOwnsItsTimerUnlessDetached) {
  struct Case {
    const char* name;
    std::function<void(ManualTimers&, std::function<void()>)> use;
    bool runs;
  };
  const std::vector<Case> cases = {
      {"set with afterDetached", [](ManualTimers& t, auto fn) { t.afterDetached(1s, fn); }, true},
      {"handle dropped", [](ManualTimers& t, auto fn) { (void)t.after(1s, fn); }, false},
      {"handle destroyed at scope end",
       [](ManualTimers& t, auto fn) { TimerHandle h = t.after(1s, fn); }, false},
      {"handle reassigned",
       [](ManualTimers& t, auto fn) {
         TimerHandle kept = t.after(1s, fn);
         // Reassigning stops the first timer, and detaching keeps only the empty lambda alive, so
         // fn never runs.
         kept = t.after(1s, [] {});
         kept.detach();
       },
       false},
      {"handle reset",
       [](ManualTimers& t, auto fn) {
         auto h = t.after(1s, fn);
         h.reset();
       },
       false},
      {"handle detached", [](ManualTimers& t, auto fn) { t.after(1s, fn).detach(); }, true},
  };
  for (const auto& c : cases) {
    ManualTimers timers;
    bool ran = false;
    c.use(timers, [&] { ran = true; });
    timers.advance(1s);
    EXPECT_EQ(ran, c.runs) << c.name;
  }
}

TEST(ManualTimers, HandleLetGoFromInsideItsOwnCallbackDoesNotWait) {
  ManualTimers timers;
  TimerHandle self;
  bool stoppedInside = true;
  bool activeInside = false;
  self = timers.after(1s, [&] {
    activeInside = self.active();
    stoppedInside = self.stop();
    self.reset();
    // The callback can reset its own handle and assign it again without waiting on itself. The new
    // timer is later stopped by the reset that follows the advance.
    self = timers.after(1s, [] {});  // and set again, as a periodic owner does
  });
  timers.advance(1s);
  EXPECT_TRUE(activeInside) << "a running timer is active though no longer pending";
  EXPECT_FALSE(stoppedInside);
  EXPECT_TRUE(self.pending());
  self.reset();
  EXPECT_FALSE(self);
  EXPECT_EQ(timers.pending(), 0u);
}

// The owner that lets go of a handle while its callback runs elsewhere is held until the
// callback has returned, so the callback never touches a destroyed owner.
TEST(ManualTimers, HandleLetGoWhileItsCallbackRunsWaitsForIt) {
  ManualTimers timers;
  std::atomic<bool> entered{false}, release{false}, returned{false};
  auto owner = std::make_unique<TimerHandle>(timers.after(1s, [&] {
    entered = true;
    entered.notify_all();
    // The callback blocks until release is set, so the main thread can inspect and let go of the
    // handle while the callback is still running on the service thread.
    release.wait(false);
    returned = true;
  }));
  std::thread service([&] { timers.advance(1s); });
  entered.wait(false);
  EXPECT_FALSE(owner->pending());
  EXPECT_TRUE(owner->active());
  EXPECT_FALSE(owner->stop()) << "stop answers at once: the callback is already running";
  bool returnedWhenLetGo = false;
  std::thread destroyer([&] {
    owner.reset();
    // This is read right after reset returns, so it is true only if destroying the handle waited
    // for the callback to finish.
    returnedWhenLetGo = returned.load();
  });
  release = true;
  release.notify_all();
  destroyer.join();
  service.join();
  EXPECT_TRUE(returnedWhenLetGo);
}

TEST(ManualTimers, CallbackCapturesAreReleasedWhenStopped) {
  ManualTimers timers;
  auto token = std::make_shared<int>(1);
  auto h = timers.after(1s, [token] {});
  h.stop();
  timers.advance(1s);
  // After stop and an advance, the callback's copy of token has been destroyed, which leaves a
  // single owner.
  EXPECT_EQ(token.use_count(), 1);
}

TEST(RealTimers, FiresOnAnotherThreadAfterTheDelay) {
  auto fired = Context::background().withCancel();
  std::thread::id ranOn;
  const auto start = Clock::now();
  auto h = timers().after(15ms, [&] {
    ranOn = std::this_thread::get_id();
    fired.cancel();
  });
  ASSERT_TRUE(fired.waitFor(5s));
  EXPECT_GE(Clock::now() - start, 15ms);
  EXPECT_NE(ranOn, std::this_thread::get_id());
  // stop returns false here because the callback has already run.
  EXPECT_FALSE(h.stop());
}

TEST(RealTimers, StoppedTimerNeverRuns) {
  std::atomic<bool> ran{false};
  auto h = timers().after(30ms, [&] { ran = true; });
  EXPECT_TRUE(h.stop());
  // A later timer on the same service has run, so the stopped one had its chance.
  auto after = Context::background().withCancel();
  timers().afterDetached(60ms, [&] { after.cancel(); });
  ASSERT_TRUE(after.waitFor(5s));
  EXPECT_FALSE(ran);
}

TEST(RealTimers, ManyStopsAndFiresRace) {
  auto ran = std::make_shared<std::atomic<int>>(0);  // shared: a late callback must not outlive it
  int stopped = 0;
  std::vector<TimerHandle> handles;
  for (int i = 0; i < 200; ++i)
    handles.push_back(timers().after(std::chrono::microseconds(i * 10), [ran] { ++*ran; }));
  // Delays run from 0 to 1990 microseconds, so the stops race with firing. The 50ms detached timer
  // gives every timer that was not stopped time to run, and the two counts must add up to exactly
  // 200.
  for (auto& h : handles) stopped += h.stop() ? 1 : 0;
  auto all = Context::background().withCancel();
  timers().afterDetached(50ms, [&] { all.cancel(); });
  ASSERT_TRUE(all.waitFor(5s));
  EXPECT_EQ(ran->load() + stopped, 200) << "each timer either ran or was stopped, never both";
}

TEST(RuntimeDeathTest, ContextsAndManualTimersStartNoThread) {
  // The child process checks that a timeout context on ManualTimers finishes through advance and
  // that calling timers() still leaves runtimeStarted false. It reports the outcome as its exit
  // code.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ManualTimers manual;
        auto ctx = Context::background().withCancel().withTimeout(1s, manual);
        manual.advance(2s);
        (void)timers();
        std::_Exit(ctx.done() && !runtimeStarted() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qb::base
