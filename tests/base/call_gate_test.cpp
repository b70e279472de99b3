/*
 * Tests a gate that lets calls in until it is closed, and the wrappers that run a callable only
 * while a gate or scope is still open. The first test holds close() on a second thread while a
 * call is inside, then checks that close returns only after that call leaves and that later
 * entries are refused. Once closed, wrapped calls skip the callable and answer with a default or a
 * given fallback.
 */
#include "base/call_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace qb::base {
namespace {

using namespace std::chrono_literals;

TEST(CallGate, CloseWaitsForCallsInsideThenTurnsCallsAway) {
  auto gate = std::make_shared<CallGate>();
  std::atomic<bool> release{false}, inside{false}, closed{false};
  std::thread caller([&] {
    auto pass = gate->enter();
    ASSERT_TRUE(pass);
    auto nested = gate->enter();  // a call made from inside counts once more, and does not block
    ASSERT_TRUE(nested);
    inside = true;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  while (!inside) std::this_thread::sleep_for(1ms);
  std::thread closer([&] {
    gate->close();
    closed = true;
  });
  // The 20ms pause gives close() a chance to return early if it did not wait; this shows it was
  // still blocked then, not that it would block forever.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(closed) << "close returned while a call was inside";
  release = true;
  caller.join();
  closer.join();
  EXPECT_TRUE(closed);
  EXPECT_FALSE(gate->enter());
}

TEST(CallGate, GatedCallsGiveTheDefaultOnceClosed) {
  auto gate = std::make_shared<CallGate>();
  int calls = 0;
  auto count = gated(gate, [&](int add) { calls += add; });
  auto answer = gated(gate, [](int x) { return x * 2; });
  auto checked = gated(
      gate, [](int x) { return x; }, -1);
  count(1);
  EXPECT_EQ(answer(21), 42);
  EXPECT_EQ(checked(7), 7);
  gate->close();
  count(1);
  // With no fallback passed, a closed call returning int answers 0; the one given -1 answers -1.
  EXPECT_EQ(answer(21), 0);
  EXPECT_EQ(checked(7), -1);
  EXPECT_EQ(calls, 1);
}

// The scope's wrapped calls outlive it safely: after its end they do nothing.
TEST(CallScope, WrappedCallsRunWhileOpenAndGiveTheClosedAnswerAfter) {
  int calls = 0;
  auto scope = std::make_unique<CallScope>();
  auto count = scope->wrap([&] { ++calls; });
  auto checked = scope->wrap([](int x) { return x; }, -1);
  count();
  EXPECT_EQ(checked(7), 7);
  // Destroying the scope closes it, while the wrappers it made are still held and called below.
  scope.reset();
  count();
  EXPECT_EQ(checked(7), -1);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace qb::base
