/*
 * Implements the shared state behind Context handles. Each state holds a one-shot cause under a
 * mutex, mirrored in an atomic flag so done() needs no lock. finish records the cause, wakes
 * waiters, stops the deadline timer and drains the callbacks in id order. A child reaches its
 * parent through a callback that holds it weakly; the child keeps that Subscription in parentSub,
 * so cancellation flows down and dropping the child unsubscribes it. The root state ignores finish
 * and subscribe.
 */
#include "base/context.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace qb {
namespace detail {

class ContextState : public std::enable_shared_from_this<ContextState> {
 public:
  explicit ContextState(bool root = false) : root_(root) {}
  ContextState(const ContextState&) = delete;
  ContextState& operator=(const ContextState&) = delete;
  ~ContextState() { deadlineTimer_.stop(); }

  bool done() const { return done_.load(std::memory_order_acquire); }

  const Sentinel* cause() const {
    std::lock_guard lock(mu_);
    return cause_;
  }

  // Marks done (first cause wins) and runs the callbacks one by one on this thread, lock free.
  void finish(const Sentinel& cause) {
    // The timer is moved out under the lock and stopped after the lock is released, so stopping
    // never runs with mu_ held.
    base::TimerHandle timer;
    {
      std::lock_guard lock(mu_);
      if (cause_ != nullptr || root_) return;
      cause_ = &cause;
      firingThread_ = std::this_thread::get_id();
      timer = std::move(deadlineTimer_);
      done_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
    timer.stop();
    // Callbacks are taken one at a time with the lock released while each runs, so a callback may
    // subscribe or unsubscribe. running_ lets an unsubscribe on another thread wait, and clearing
    // fn first destroys its captures before that wait ends.
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu_);
        if (callbacks_.empty()) break;
        auto it = callbacks_.begin();
        running_ = it->first;
        fn = std::move(it->second);
        callbacks_.erase(it);
      }
      fn();
      fn = nullptr;
      {
        std::lock_guard lock(mu_);
        running_ = 0;
      }
      cv_.notify_all();
    }
  }

  Subscription subscribe(std::function<void()> fn) {
    if (root_) return {};
    {
      std::unique_lock lock(mu_);
      if (cause_ == nullptr) {
        const auto id = nextId_++;
        callbacks_.emplace(id, std::move(fn));
        return Subscription(shared_from_this(), id);
      }
    }
    // Already done: fn runs at once on the caller's thread, and the empty Subscription has nothing
    // to unregister.
    fn();
    return {};
  }

  void unsubscribe(std::uint64_t id) {
    std::function<void()> dropped;  // destroyed after the lock is released
    std::unique_lock lock(mu_);
    if (auto it = callbacks_.find(id); it != callbacks_.end()) {
      dropped = std::move(it->second);
      callbacks_.erase(it);
      return;
    }
    // Absent from the map means the callback already ran or is running. On the firing thread this
    // is an unsubscribe from inside its own callback, and waiting would deadlock.
    if (firingThread_ == std::this_thread::get_id()) return;
    cv_.wait(lock, [&] { return running_ != id; });
  }

  // Arms the deadline unless the context is already done.
  void setDeadlineTimer(base::TimerHandle timer) {
    {
      std::lock_guard lock(mu_);
      if (cause_ == nullptr) {
        deadlineTimer_ = std::move(timer);
        return;
      }
    }
    // Already done: the timer is stopped rather than kept.
    timer.stop();
  }

  bool waitUntil(Clock::time_point t) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, t, [&] { return cause_ != nullptr; });
  }

  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return cause_ != nullptr; });
  }

  std::size_t waiters() const {
    std::lock_guard lock(mu_);
    return callbacks_.size();
  }

  // Set once while the context is built, before anyone else can see it.
  std::optional<Clock::time_point> deadline;
  // Holds this child's callback in the parent; destroying the child releases it and unregisters
  // it.
  Subscription parentSub;

 private:
  const bool root_;
  std::atomic<bool> done_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  const Sentinel* cause_ = nullptr;
  std::map<std::uint64_t, std::function<void()>> callbacks_;
  std::uint64_t nextId_ = 1;
  std::uint64_t running_ = 0;
  std::thread::id firingThread_;
  base::TimerHandle deadlineTimer_;
};

}  // namespace detail

void Subscription::reset() {
  if (auto state = std::exchange(state_, nullptr)) state->unsubscribe(id_);
}

namespace {
const std::shared_ptr<detail::ContextState>& rootState() {
  // Never destroyed, so contexts held by static objects stay valid at exit.
  static auto* root =
      new std::shared_ptr<detail::ContextState>(std::make_shared<detail::ContextState>(true));
  return *root;
}
}  // namespace

Context::Context() : state_(rootState()) {}

Context Context::background() { return Context(); }

Context Context::withCancel() const {
  auto child = std::make_shared<detail::ContextState>();
  // Inheriting the parent's deadline makes deadline() report the nearest ancestor's.
  child->deadline = state_->deadline;
  // The parent holds the child weakly: a child nobody holds any more costs the parent nothing.
  child->parentSub = state_->subscribe([weak = std::weak_ptr(child), parent = state_.get()] {
    // The parent's own cause is passed down, so a child of a timed-out parent also reports
    // kDeadlineExceeded.
    if (auto c = weak.lock()) c->finish(*parent->cause());
  });
  return Context(std::move(child));
}

Context Context::withDeadline(Clock::time_point at, base::Timers& timers) const {
  // A parent ending at or before `at` ends the child first, so no timer is needed: a parent at 10s
  // asked for 20s yields a plain cancel child.
  if (state_->deadline && *state_->deadline <= at) return withCancel();
  Context child = withCancel();
  child.state_->deadline = at;
  const auto left = at - timers.now();
  // A deadline already past finishes the child at once, with no timer set.
  if (left <= Clock::duration::zero()) {
    child.state_->finish(kDeadlineExceeded);
    return child;
  }
  child.state_->setDeadlineTimer(timers.after(left, [weak = std::weak_ptr(child.state_)] {
    if (auto c = weak.lock()) c->finish(kDeadlineExceeded);
  }));
  return child;
}

Context Context::withTimeout(Clock::duration d, base::Timers& timers) const {
  return withDeadline(timers.now() + d, timers);
}

void Context::cancel() const {
  // A waiter may wake and drop the last other handle while finish is still running.
  auto keep = state_;
  keep->finish(kCancelled);
}

bool Context::done() const { return state_->done(); }

std::optional<Error> Context::err() const {
  if (const Sentinel* cause = state_->cause()) return Error::of(*cause);
  return std::nullopt;
}

std::optional<Clock::time_point> Context::deadline() const { return state_->deadline; }

bool Context::waitFor(Clock::duration d) const {
  const auto now = Clock::now();
  // Saturate: "wait for ever" is often written as a huge duration.
  if (d >= Clock::time_point::max() - now) return waitUntil(Clock::time_point::max());
  return waitUntil(now + d);
}

bool Context::waitUntil(Clock::time_point t) const {
  // time_point::max means no time limit, so this waits on the condition alone.
  if (t == Clock::time_point::max()) {
    state_->wait();
    return true;
  }
  return state_->waitUntil(t);
}

void Context::wait() const { state_->wait(); }

Subscription Context::onDone(std::function<void()> fn) const {
  return state_->subscribe(std::move(fn));
}

std::size_t Context::waiters() const { return state_->waiters(); }

bool firstOf(std::initializer_list<Context> signals, const Context& limit) {
  // A child of `limit`, so it is cancelled either by a signal's callback or by `limit` itself.
  const Context woken = limit.withCancel();
  {
    // The scope drops the subscriptions before the check; each drop waits for its callback if that
    // callback is still running.
    std::vector<Subscription> subs;
    subs.reserve(signals.size());
    for (const auto& s : signals) subs.push_back(s.onDone([woken] { woken.cancel(); }));
    woken.wait();
  }
  // The answer is read from the signals, so it is true whenever a signal is done, even if `limit`
  // ended too.
  return std::ranges::any_of(signals, [](const Context& s) { return s.done(); });
}

}  // namespace qb
