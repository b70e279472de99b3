#pragma once
// Lets callbacks that other objects hold (timers, queues, worker tasks) into their owner only
// while the owner lives. `close()`, from the owner's destructor, shuts the gate and waits for
// the calls already inside; later calls are turned away. Calls may nest: each counts once.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace qb::base {

class CallGate {
 public:
  // A call inside the gate; leaves it when destroyed. False when the gate was closed.
  class Pass {
   public:
    explicit Pass(CallGate* g) : g_(g) {}
    Pass(Pass&& o) noexcept : g_(o.g_) { o.g_ = nullptr; }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (g_) g_->leave();
    }
    explicit operator bool() const { return g_ != nullptr; }

   private:
    CallGate* g_;
  };

  Pass enter() {
    std::lock_guard l(m_);
    if (closed_) return Pass(nullptr);
    ++inside_;
    return Pass(this);
  }

  // Must not be called from inside the gate: it would wait for itself.
  void close() {
    std::unique_lock l(m_);
    closed_ = true;
    cv_.wait(l, [&] { return inside_ == 0; });
  }

 private:
  void leave() {
    {
      std::lock_guard l(m_);
      --inside_;
    }
    cv_.notify_all();
  }

  std::mutex m_;
  std::condition_variable cv_;
  int inside_ = 0;
  bool closed_ = false;
};

// `fn` called only through the gate; once it is closed the call does nothing and gives
// `onClosed` (a result that must not read as success, such as an error, is given here).
template <class Fn, class R>
auto gated(std::shared_ptr<CallGate> gate, Fn fn, R onClosed) {
  return [gate = std::move(gate), fn = std::move(fn),
          onClosed = std::move(onClosed)](auto&&... args) -> R {
    auto pass = gate->enter();
    if (!pass) return onClosed;
    return fn(std::forward<decltype(args)>(args)...);
  };
}

// The same with the result type's default value when closed (nothing for a void function).
template <class Fn>
auto gated(std::shared_ptr<CallGate> gate, Fn fn) {
  return [gate = std::move(gate), fn = std::move(fn)](auto&&... args) {
    using R = std::invoke_result_t<Fn&, decltype(args)...>;
    auto pass = gate->enter();
    if constexpr (std::is_void_v<R>) {
      if (pass) fn(std::forward<decltype(args)>(args)...);
    } else {
      if (!pass) return R{};
      return fn(std::forward<decltype(args)>(args)...);
    }
  };
}

}  // namespace qb::base

namespace qb::base {

// The owned form of a gate, for callbacks into an owner that others hold (hooks, release
// functions, queue handlers). Made with wrap(), they run only while the scope is open; close()
// turns later calls away and waits for the ones inside. The owner closes it at the top of its
// destructor (its own destructor does too, for owners that declare it last).
class CallScope {
 public:
  CallScope() = default;
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
  ~CallScope() { close(); }

  // `fn` through the scope; once closed the call does nothing and gives the result type's
  // default value, or `onClosed` when given.
  template <class Fn>
  auto wrap(Fn fn) const {
    return gated(gate_, std::move(fn));
  }
  template <class Fn, class R>
  auto wrap(Fn fn, R onClosed) const {
    return gated(gate_, std::move(fn), std::move(onClosed));
  }

  // Idempotent. Must not be called from inside a wrapped call.
  void close() { gate_->close(); }

 private:
  std::shared_ptr<CallGate> gate_ = std::make_shared<CallGate>();
};

}  // namespace qb::base
