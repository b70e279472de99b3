#include "base/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

namespace qb::base {
namespace {

std::atomic<bool> gStarted{false};

class Runtime {
 public:
  Runtime() : work_(boost::asio::make_work_guard(io_)) {
    const unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    threads_.reserve(n);
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
    gStarted.store(true, std::memory_order_release);
  }

  ~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) {
      // A handler that ends the process runs its exit on a pool thread; it cannot join itself.
      if (t.get_id() == std::this_thread::get_id())
        t.detach();
      else
        t.join();
    }
  }

  boost::asio::io_context& io() { return io_; }

 private:
  void run() {
    for (;;) {
      try {
        io_.run();
        return;
      } catch (...) {
        // A handler let an exception out; the pool must keep its threads, so keep running.
      }
    }
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace

boost::asio::io_context& io() {
  static Runtime runtime;
  return runtime.io();
}

bool runtimeStarted() { return gStarted.load(std::memory_order_acquire); }

}  // namespace qb::base
