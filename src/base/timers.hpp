#pragma once
// One-shot timers behind an interface, so code takes a Timers& and tests move time by hand
// (ManualTimers) instead of sleeping.
//
// Handle rules: `stop()` answers whether the timer was still pending, that is whether this call
// is what kept its function from running. Dropping a TimerHandle does NOT stop the timer, so
// `timers.after(d, fn);` is a valid fire-and-forget; hold a ScopedTimer for "stop when I go".

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qb {

using Clock = std::chrono::steady_clock;

namespace base {

namespace detail {
// Shared by a handle and the service that will run it. Phase moves once, from pending to
// either stopped (by stop) or fired (by the service); whoever wins that move owns the function.
class TimerState {
 public:
  explicit TimerState(std::function<void()> fn) : fn_(std::move(fn)) {}
  virtual ~TimerState() = default;

  bool stop();
  bool pending() const;
  // Called by the service when the time has come. Runs the function unless stopped, and in
  // either case lets go of the function (and what it captured) on the service's thread.
  void fire();

 protected:
  // Lets the service forget a stopped timer early; runs on the stopping thread, no lock held.
  virtual void on_stopped() {}

 private:
  enum Phase : int { kPending, kStopped, kFired };
  std::atomic<int> phase_{kPending};
  std::function<void()> fn_;
};
}  // namespace detail

class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<detail::TimerState> state) : state_(std::move(state)) {}

  // True when the timer was pending and now never runs; false when it has run, is running, was
  // already stopped, or the handle is empty.
  bool stop() { return state_ && state_->stop(); }
  bool pending() const { return state_ && state_->pending(); }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::TimerState> state_;
};

// Stops its timer when destroyed or replaced; use where the callback would reach into the owner.
// Note: stopping cannot interrupt a callback already running on the timer thread.
class ScopedTimer {
 public:
  ScopedTimer() = default;
  explicit ScopedTimer(TimerHandle h) : h_(std::move(h)) {}
  ScopedTimer(ScopedTimer&& o) noexcept : h_(std::exchange(o.h_, TimerHandle{})) {}
  ScopedTimer& operator=(ScopedTimer&& o) noexcept {
    if (this != &o) {
      h_.stop();
      h_ = std::exchange(o.h_, TimerHandle{});
    }
    return *this;
  }
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;
  ~ScopedTimer() { h_.stop(); }

  bool stop() { return h_.stop(); }
  bool pending() const { return h_.pending(); }
  // Gives up ownership: the timer then runs unless stopped through the returned handle.
  TimerHandle release() { return std::exchange(h_, TimerHandle{}); }

 private:
  TimerHandle h_;
};

class Timers {
 public:
  virtual ~Timers() = default;
  // Runs fn once, after d, on the service's thread (never on the caller's, even for d <= 0).
  virtual TimerHandle after(Clock::duration d, std::function<void()> fn) = 0;
  virtual Clock::time_point now() const = 0;
};

// The process-wide timer service on the runtime's thread pool. Getting the reference starts no
// thread; the first `after` does.
Timers& timers();

// Test time. `advance` runs every timer that falls due, in due order (equal times in the order
// they were set), on the calling thread, with no lock held; timers set by those callbacks run in
// the same call when they fall due within it. `after` never runs fn inline, even for d <= 0.
// Contexts and other users must not outlive it.
class ManualTimers final : public Timers {
 public:
  explicit ManualTimers(Clock::time_point start = Clock::time_point{} + std::chrono::hours(1))
      : now_(start) {}

  TimerHandle after(Clock::duration d, std::function<void()> fn) override;
  Clock::time_point now() const override;

  void advance(Clock::duration d);
  // Runs the timers already due without moving time (those set with a zero or negative delay).
  void run_due() { advance(Clock::duration::zero()); }
  // Timers still waiting to fire (stopped ones are not counted).
  std::size_t pending() const;
  std::optional<Clock::time_point> next_due() const;

 private:
  mutable std::mutex mu_;
  Clock::time_point now_;
  std::multimap<Clock::time_point, std::shared_ptr<detail::TimerState>> due_;
};

}  // namespace base
}  // namespace qb
