/*
 * Checks Signal, firstOf and Doorbell against cancellable Contexts. Signal stays set once set, and
 * its wait reports whether it was set rather than why it returned. firstOf reports whether one of
 * its contexts ended before the limit. Doorbell keeps at most one pending ring for the next wait.
 */
#include "base/signal.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/inbox.hpp"

namespace qb::base {
namespace {

using namespace std::chrono_literals;

TEST(Signal, WaitAnswersWhetherItWasSet) {
  struct Case {
    const char* name;
    bool set;
    bool ctxDone;
    bool want;
  };
  const Case cases[] = {
      {"set before the wait", true, false, true},
      {"set, and the context done too", true, true, true},
      {"not set, context done", false, true, false},
  };
  for (const auto& c : cases) {
    Signal s;
    auto ctx = Context::background().withCancel();
    if (c.set) s.set();
    if (c.ctxDone) ctx.cancel();
    // A set signal wins even when the context is already done. Wait returns false only when the
    // signal is unset and the context has ended, and it never changes isSet.
    EXPECT_EQ(s.wait(ctx), c.want) << c.name;
    EXPECT_EQ(s.isSet(), c.set) << c.name;
  }
}

TEST(Signal, WaitersOnOtherThreadsAreWokenBySet) {
  Signal s;
  bool seen = false;
  // The waiter may start before or after set(); either way it must see true.
  std::thread waiter([&] { seen = s.wait(Context::background()); });
  s.set();
  s.set();  // a second set changes nothing
  waiter.join();
  EXPECT_TRUE(seen);
  // A zero timeout returns at once, and it is true because the signal stays set.
  EXPECT_TRUE(s.waitFor(0ms));
}

TEST(FirstOf, TrueForASignalFalseForTheLimit) {
  auto a = Context::background().withCancel();
  auto b = Context::background().withCancel();
  auto limit = Context::background().withCancel();
  limit.cancel();
  // The limit is already cancelled and neither a nor b is done, so the answer is false. After b is
  // cancelled, the never-ending background limit gives true.
  EXPECT_FALSE(firstOf({a, b}, limit));
  b.cancel();
  EXPECT_TRUE(firstOf({a, b}, Context::background()));
}

// A ring made before the wait is kept; more rings than waits collapse into one.
TEST(Doorbell, KeepsOneRingForTheNextWait) {
  Doorbell bell;
  bell.ring();
  bell.ring();
  EXPECT_TRUE(bell.wait());
  auto done = Context::background().withCancel();
  done.cancel();
  // No ring is pending, so only the cancelled context ends this wait.
  EXPECT_FALSE(bell.wait(done)) << "the second ring was folded into the first";
  std::thread ringer([&] { bell.ring(); });
  EXPECT_TRUE(bell.wait());
  ringer.join();
}

}  // namespace
}  // namespace qb::base
