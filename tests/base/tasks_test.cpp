/*
 * Tests for TaskGroup. join must also wait for tasks that running tasks spawn, and destroying the
 * group must request stop on the tasks' tokens and wait for tasks that block until stopped.
 */
#include "base/tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace qb::base {
namespace {

TEST(TaskGroup, JoinWaitsForEveryTaskIncludingNestedOnes) {
  TaskGroup group;
  std::atomic<int> count{0};
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(group.spawn([&] {
      ++count;
      ASSERT_TRUE(group.spawn([&] { ++count; }));
    }));
  }
  group.join();
  EXPECT_EQ(count.load(), 16);
  EXPECT_EQ(group.size(), 0u);
}

TEST(TaskGroup, DestructorStopsAndJoins) {
  std::atomic<int> stopped{0};
  {
    TaskGroup group;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(group.spawn([&](std::stop_token token) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        // The predicate never becomes true, so only a stop request on token ends this wait. A
        // count of 3 after the block shows the destructor requested stop and joined.
        cv.wait(lock, token, [] { return false; });
        ++stopped;
      }));
    }
  }
  EXPECT_EQ(stopped.load(), 3);
}

}  // namespace
}  // namespace qb::base
