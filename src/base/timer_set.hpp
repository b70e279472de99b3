#pragma once
// The timers of one owner whose callbacks reach into it and take its lock. Replacing or
// dropping a TimerHandle waits for its running callback, which must not happen under a lock
// that callback takes; the set takes such handles instead (stopped, kept while their callback
// may still run) and lets them go, waiting, in clear(). The owner calls clear() from its
// destructor, without its lock, before anything the callbacks use is gone. After clear() the
// set is closed: timers it would set are not set.
//
// Every member but clear() may be called under the owner's lock: none of them waits.

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "base/timers.hpp"

namespace qb::base {

class TimerSet {
 public:
  explicit TimerSet(Timers& timers) : timers_(&timers) {}
  TimerSet(const TimerSet&) = delete;
  TimerSet& operator=(const TimerSet&) = delete;
  ~TimerSet() { clear(); }

  Timers& timers() const { return *timers_; }

  // Sets `slot` to a new timer; the timer it held is stopped and kept here.
  void set(TimerHandle& slot, Clock::duration d, std::function<void()> fn);
  // Stops the timer in `slot` and keeps it here; the slot is empty afterwards.
  void drop(TimerHandle& slot);
  // A timer the owner does not hold: it runs unless the set is cleared first.
  void after(Clock::duration d, std::function<void()> fn);

  // Stops every timer kept here and waits for callbacks still running; repeats for timers those
  // callbacks set meanwhile. Not from one of the callbacks, nor under a lock they take.
  void clear();

 private:
  // Forgets timers that have run or were stopped and are not running: letting those go never
  // waits.
  void pruneLocked();

  Timers* timers_;
  std::mutex mu_;
  std::vector<TimerHandle> kept_;
  bool closed_ = false;
};

}  // namespace qb::base
