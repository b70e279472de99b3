#pragma once
// A one-shot event: set once, and every wait for it returns, now and later. For "this has
// happened" flags that other threads wait for (a process ended, a copy finished); for "the first
// of several things" use an Inbox.

#include <chrono>

#include "base/context.hpp"

namespace qb::base {

class Signal {
 public:
  // Idempotent; any thread.
  void set() const { fired_.cancel(); }
  bool isSet() const { return fired_.done(); }

  // Until set or `ctx` is done; true when set.
  bool wait(const Context& ctx) const { return firstOf({fired_}, ctx); }
  // Until set or the (real) time has passed; true when set.
  bool waitFor(Clock::duration d) const { return fired_.waitFor(d); }
  void wait() const { fired_.wait(); }

 private:
  Context fired_ = Context::background().withCancel();
};

}  // namespace qb::base
