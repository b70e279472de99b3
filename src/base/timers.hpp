#pragma once
// One-shot timers behind an interface, so code takes a Timers& and tests move time by hand
// (ManualTimers) instead of sleeping.
//
// Handle rules: a TimerHandle owns its timer. Destroying or reassigning it stops the timer and,
// when the callback is running on another thread at that moment, waits until it has returned,
// so a callback never runs into an owner that is gone. (From inside its own callback it does
// not wait.) `stop()` answers whether the timer was still pending, that is whether this call is
// what kept its function from running; it never waits, so it is safe under a lock the callback
// takes. A timer meant to run with nobody holding it is set with `afterDetached`, and only where
// nothing its function reaches can die first.
//
// Owners that take their own lock in a callback must not destroy or reassign a handle of that
// callback while holding the lock: stop it under the lock, let the handle go after it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace qb {

using Clock = std::chrono::steady_clock;

namespace base {

namespace detail {
// Shared by a handle and the service that will run it. Phase moves once out of pending, to
// either stopped (by stop) or running (by the service, then done); whoever wins that move owns
// the function.
class TimerState {
 public:
  explicit TimerState(std::function<void()> fn) : fn_(std::move(fn)) {}
  virtual ~TimerState() = default;

  bool stop();
  bool pending() const;
  // Pending, or its function is running right now.
  bool active() const;
  // Returns once the function is not running on another thread.
  void waitUntilIdle() const;
  // Called by the service when the time has come. Runs the function unless stopped, and in
  // either case lets go of the function (and what it captured) on the service's thread.
  void fire();

 protected:
  // Lets the service forget a stopped timer early; runs on the stopping thread, no lock held.
  virtual void onStopped() {}

 private:
  enum Phase : int { kPending, kStopped, kRunning, kDone };
  std::atomic<int> phase_{kPending};
  std::atomic<std::thread::id> runner_{};
  std::function<void()> fn_;
};
}  // namespace detail

class [[nodiscard]] TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<detail::TimerState> state) : state_(std::move(state)) {}
  TimerHandle(TimerHandle&& o) noexcept : state_(std::exchange(o.state_, nullptr)) {}
  TimerHandle& operator=(TimerHandle&& o) noexcept {
    if (this != &o) {
      reset();
      state_ = std::exchange(o.state_, nullptr);
    }
    return *this;
  }
  TimerHandle(const TimerHandle&) = delete;
  TimerHandle& operator=(const TimerHandle&) = delete;
  ~TimerHandle() { reset(); }

  // True when the timer was pending and now never runs; false when it has run, is running, was
  // already stopped, or the handle is empty. Never waits.
  bool stop() { return state_ && state_->stop(); }
  bool pending() const { return state_ && state_->pending(); }
  // Pending, or its function is running now.
  bool active() const { return state_ && state_->active(); }
  explicit operator bool() const { return state_ != nullptr; }

  // Stops the timer, waits for a callback of it running on another thread, and empties the
  // handle.
  void reset() {
    if (auto state = std::exchange(state_, nullptr)) {
      state->stop();
      state->waitUntilIdle();
    }
  }
  // Lets the timer run with nobody holding it; the handle is empty afterwards.
  void detach() { state_.reset(); }

 private:
  std::shared_ptr<detail::TimerState> state_;
};

class Timers {
 public:
  virtual ~Timers() = default;
  // Runs fn once, after d, on the service's thread (never on the caller's, even for d <= 0).
  virtual TimerHandle after(Clock::duration d, std::function<void()> fn) = 0;
  virtual Clock::time_point now() const = 0;

  // Fire and forget: runs fn once, after d, with no handle to stop it or to wait for it. Only
  // for a function that reaches nothing that can be gone by then.
  void afterDetached(Clock::duration d, std::function<void()> fn) {
    after(d, std::move(fn)).detach();
  }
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
  void runDue() { advance(Clock::duration::zero()); }
  // Timers still waiting to fire (stopped ones are not counted).
  std::size_t pending() const;
  std::optional<Clock::time_point> nextDue() const;

 private:
  mutable std::mutex mu_;
  Clock::time_point now_;
  std::multimap<Clock::time_point, std::shared_ptr<detail::TimerState>> due_;
};

}  // namespace base
}  // namespace qb
