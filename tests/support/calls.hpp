#pragma once
// A thread-safe record of calls, as texts in arrival order, that a test can wait on.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qb::test {

class Calls {
 public:
  void add(std::string call) {
    {
      std::lock_guard lock(mu_);
      seen_.push_back(std::move(call));
    }
    cv_.notify_all();
  }
  // Waits (up to a few seconds) until at least n calls are there, then takes them all.
  std::vector<std::string> take(std::size_t n = 0) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return seen_.size() >= n; });
    return std::exchange(seen_, {});
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

}  // namespace qb::test
