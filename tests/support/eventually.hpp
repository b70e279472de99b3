#pragma once
// Waits until a condition holds, up to a deadline, for tests that watch work finishing on
// another thread. Returns whether it held in time. `step` is the pause between looks: a look
// that costs a round trip to another program (the accessibility bus) wants a longer one.

#include <chrono>
#include <thread>

namespace qb::test {

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds within = std::chrono::seconds(5),
                std::chrono::milliseconds step = std::chrono::milliseconds(1)) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

// The same in steps of 100 ms, for desktop tests: apps take their time to map windows, and each
// look is a round trip to another program.
template <class Pred>
bool within(std::chrono::milliseconds limit, Pred pred) {
  return eventually(pred, limit, std::chrono::milliseconds(100));
}

}  // namespace qb::test
