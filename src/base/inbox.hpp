#pragma once
// A small bounded queue that one waiting loop reads: every source of events (timers, a stop
// signal, lines, answers) posts into it, and the loop takes whichever came first. Sources that
// must never block use try_push and state what they do when it is full.
//
// Every blocking call takes a Context and returns when it is done. Items still queued when the
// inbox is closed can be popped; nothing is pushed after close.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.hpp"

namespace qb::base {

template <class T>
class Inbox {
 public:
  explicit Inbox(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // Offers without waiting: false when full or closed (the item is dropped).
  bool tryPush(T item) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    notEmpty_.notify_all();
    return true;
  }

  // Waits for room: false when the context is done or the inbox closed first.
  bool push(const Context& ctx, T item) {
    auto wake = wakeOn(ctx);
    {
      std::unique_lock lock(mu_);
      notFull_.wait(lock, [&] { return closed_ || ctx.done() || items_.size() < capacity_; });
      if (closed_ || ctx.done()) return false;
      items_.push_back(std::move(item));
    }
    notEmpty_.notify_all();
    return true;
  }

  // Waits for an item: nullopt when the context is done, or the inbox is closed and empty.
  std::optional<T> pop(const Context& ctx) { return popUntil(ctx, Clock::time_point::max()); }

  // As pop, also giving up (nullopt) at `until`.
  std::optional<T> popUntil(const Context& ctx, Clock::time_point until) {
    auto wake = wakeOn(ctx);
    std::optional<T> out;
    {
      std::unique_lock lock(mu_);
      auto ready = [&] { return closed_ || ctx.done() || !items_.empty(); };
      if (until == Clock::time_point::max())
        notEmpty_.wait(lock, ready);
      else
        notEmpty_.wait_until(lock, until, ready);
      if (ctx.done() || items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    notFull_.notify_all();
    return out;
  }

  // Takes an item if one is there.
  std::optional<T> tryPop() {
    std::optional<T> out;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    notFull_.notify_all();
    return out;
  }

  // Refuses further pushes and wakes every waiter; queued items stay poppable.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  // Taking the lock before notifying closes the gap between a waiter's check of ctx.done() and
  // its sleep. The returned subscription must be declared before the waiter's lock, so that it
  // is released (and any running callback waited for) only after that lock is gone.
  Subscription wakeOn(const Context& ctx) {
    return ctx.onDone([this] {
      { std::lock_guard lock(mu_); }
      notEmpty_.notify_all();
      notFull_.notify_all();
    });
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<T> items_;
  bool closed_ = false;
};

// A wake-up for one waiter that keeps its own state under its own lock: a source changes the
// state, then rings; the waiter checks the state and, when there is nothing for it, waits for
// the next ring. One ring made while nobody waits is kept, so none is lost between the check
// and the wait; extra rings only cost a second look.
class Doorbell {
 public:
  void ring() { (void)box_.tryPush(Ring{}); }
  // False when the context is done first.
  bool wait(const Context& ctx = Context::background()) { return box_.pop(ctx).has_value(); }

 private:
  struct Ring {};
  Inbox<Ring> box_{1};
};

}  // namespace qb::base
