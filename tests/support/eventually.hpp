#pragma once
// Waits until a condition holds, up to a deadline, for tests that watch work finishing on
// another thread. Returns whether it held in time.

#include <chrono>
#include <thread>

namespace qb::test {

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds within = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace qb::test
