#pragma once
// Cancellation token. A Context is a cheap shared handle to one node of a tree: cancelling a
// node cancels everything below it, never above. A node becomes done once, with one cause
// (the first one wins): kCancelled or kDeadlineExceeded. All members are thread-safe.
//
// Lifetime: a child keeps its parent alive; a parent only knows its children weakly, and a child
// that goes away unregisters itself, so a long-lived parent does not grow with short children.
// A deadline timer is set on the given Timers, which must outlive the context.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>

#include "base/error.hpp"
#include "base/timers.hpp"

namespace qb {

inline constexpr Sentinel kCancelled{"context canceled"};
inline constexpr Sentinel kDeadlineExceeded{"context deadline exceeded"};

namespace detail {
class ContextState;
}

// Keeps an on_done callback registered while it lives. Destroying (or reset) unregisters it; if
// the callback is running on another thread at that moment, waits until it has returned, so the
// callback never runs into a destroyed owner. (Destroying it from inside its own callback is
// allowed and does not wait.)
class [[nodiscard]] Subscription {
 public:
  Subscription() = default;
  Subscription(std::shared_ptr<detail::ContextState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  Subscription(Subscription&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {}
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      reset();
      state_ = std::move(o.state_);
      id_ = o.id_;
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }

  void reset();

 private:
  std::shared_ptr<detail::ContextState> state_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  // Same as background().
  Context();

  // The root: never done, has no deadline, cancel() does nothing.
  static Context background();

  Context withCancel() const;
  // Done with kDeadlineExceeded at `at` (by `timers`' clock), or earlier with this context. When
  // this context already ends sooner, the child simply follows it.
  Context withDeadline(Clock::time_point at, base::Timers& timers = base::timers()) const;
  Context withTimeout(Clock::duration d, base::Timers& timers = base::timers()) const;

  // Makes this context and its descendants done with kCancelled (unless already done).
  void cancel() const;

  bool done() const;
  // Why it is done; nullopt while it is not.
  std::optional<Error> err() const;
  // The nearest deadline of this context and its ancestors.
  std::optional<Clock::time_point> deadline() const;

  // Block until done or the (real) time passes; return done().
  bool waitFor(Clock::duration d) const;
  bool waitUntil(Clock::time_point t) const;
  // Blocks until done; on background() that is forever.
  void wait() const;

  // Runs fn once when the context becomes done: at once on the caller's thread when it already
  // is, otherwise on the thread that cancels it (or the timer thread for a deadline), with no
  // lock held. On background() nothing is registered and fn never runs.
  Subscription onDone(std::function<void()> fn) const;

  // Callbacks registered and not yet run, live children included (diagnostics and tests).
  std::size_t waiters() const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ContextState> state_;
};

// Waits until one of `signals` is done or `limit` is; true when one of `signals` is done.
bool firstOf(std::initializer_list<Context> signals, const Context& limit);

}  // namespace qb
