// The real timer service: one steady_timer per timer on the runtime's io_context.

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/runtime.hpp"
#include "base/timers.hpp"

namespace qb::base {
namespace {

namespace asio = boost::asio;

// The asio timer is owned by its pending wait, not by the handle, so a handle that outlives the
// runtime holds no Asio object. Stopping cancels the wait, so a stopped long timer does not
// linger in the io_context until its time.
class AsioTimerState final : public detail::TimerState {
 public:
  using detail::TimerState::TimerState;

  void arm(asio::io_context& io, Clock::duration d, const std::shared_ptr<AsioTimerState>& self) {
    auto timer = std::make_shared<asio::steady_timer>(io, d);
    timer_ = timer;
    timer->async_wait([timer, self](const boost::system::error_code&) { self->fire(); });
  }

 protected:
  void onStopped() override {
    // steady_timer is not safe to touch from two threads; cancel from the pool instead.
    if (auto timer = timer_.lock()) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }

 private:
  std::weak_ptr<asio::steady_timer> timer_;
};

class AsioTimers final : public Timers {
 public:
  TimerHandle after(Clock::duration d, std::function<void()> fn) override {
    auto state = std::make_shared<AsioTimerState>(std::move(fn));
    state->arm(io(), d, state);
    return TimerHandle(std::move(state));
  }
  Clock::time_point now() const override { return Clock::now(); }
};

}  // namespace

Timers& timers() {
  // Never destroyed: timers may be set from other static objects' destructors.
  static auto* service = new AsioTimers();
  return *service;
}

}  // namespace qb::base
