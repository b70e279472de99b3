/*
 * Keeps stopped or detached handles in kept_, so that letting them go, which may wait for a
 * running callback, happens only in clear(); set, drop and after just stop and store handles under
 * mu_ and prune the inactive ones.
 */
#include "base/timer_set.hpp"

#include <algorithm>
#include <utility>

namespace qb::base {

void TimerSet::set(TimerHandle& slot, Clock::duration d, std::function<void()> fn) {
  // drop is called before mu_ is taken, because drop takes mu_ itself.
  drop(slot);
  std::lock_guard lock(mu_);
  if (!closed_) slot = timers_->after(d, std::move(fn));
}

void TimerSet::drop(TimerHandle& slot) {
  if (!slot) return;
  slot.stop();
  TimerHandle old = std::move(slot);
  std::lock_guard lock(mu_);
  pruneLocked();
  if (old.active()) kept_.push_back(std::move(old));
}

void TimerSet::after(Clock::duration d, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  pruneLocked();
  kept_.push_back(timers_->after(d, std::move(fn)));
}

void TimerSet::clear() {
  for (;;) {
    std::vector<TimerHandle> going;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      going.swap(kept_);
    }
    // The loop repeats because drop still adds handles after closing.
    if (going.empty()) return;
    going.clear();  // each handle stops its timer and waits for a running callback
  }
}

void TimerSet::pruneLocked() {
  std::erase_if(kept_, [](const TimerHandle& h) { return !h.active(); });
}

}  // namespace qb::base
