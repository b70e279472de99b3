#include "base/timers.hpp"

#include <vector>

namespace qb::base {

namespace detail {

bool TimerState::stop() {
  int expected = kPending;
  if (!phase_.compare_exchange_strong(expected, kStopped, std::memory_order_acq_rel)) return false;
  onStopped();
  return true;
}

bool TimerState::pending() const { return phase_.load(std::memory_order_acquire) == kPending; }

bool TimerState::active() const {
  const int phase = phase_.load(std::memory_order_acquire);
  return phase == kPending || phase == kRunning;
}

void TimerState::waitUntilIdle() const {
  // The runner is recorded before the phase can become running, so a callback that lets go of
  // its own handle sees itself here and does not wait for itself.
  for (;;) {
    const int phase = phase_.load(std::memory_order_acquire);
    if (phase != kRunning) return;
    if (runner_.load(std::memory_order_acquire) == std::this_thread::get_id()) return;
    phase_.wait(phase, std::memory_order_acquire);
  }
}

void TimerState::fire() {
  runner_.store(std::this_thread::get_id(), std::memory_order_release);
  int expected = kPending;
  const bool won = phase_.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel);
  // After the phase has left pending nobody else touches fn_, so it is ours to run or drop.
  auto fn = std::move(fn_);
  fn_ = nullptr;
  if (!won) return;
  if (fn) fn();
  fn = nullptr;  // what it captured goes before a waiting owner is let go
  phase_.store(kDone, std::memory_order_release);
  phase_.notify_all();
}

}  // namespace detail

TimerHandle ManualTimers::after(Clock::duration d, std::function<void()> fn) {
  auto state = std::make_shared<detail::TimerState>(std::move(fn));
  std::lock_guard lock(mu_);
  due_.emplace(now_ + d, state);
  return TimerHandle(std::move(state));
}

Clock::time_point ManualTimers::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void ManualTimers::advance(Clock::duration d) {
  std::unique_lock lock(mu_);
  const auto target = now_ + (d > Clock::duration::zero() ? d : Clock::duration::zero());
  for (;;) {
    auto it = due_.begin();
    if (it == due_.end() || it->first > target) break;
    if (it->first > now_) now_ = it->first;
    auto state = std::move(it->second);
    due_.erase(it);
    lock.unlock();
    state->fire();
    state.reset();
    lock.lock();
  }
  if (target > now_) now_ = target;
}

std::size_t ManualTimers::pending() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [at, state] : due_) n += state->pending() ? 1 : 0;
  return n;
}

std::optional<Clock::time_point> ManualTimers::nextDue() const {
  std::lock_guard lock(mu_);
  for (const auto& [at, state] : due_)
    if (state->pending()) return at;
  return std::nullopt;
}

}  // namespace qb::base
