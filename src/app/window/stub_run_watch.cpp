// Placeholder until the run watcher lands.
#include "app/window/run_watch.hpp"

namespace qb {

// Holds only the clock, so now() still answers while every other member does nothing.
struct RunWatch::State {
  Clock now;
};

// The timer starter and fire callback are dropped, so no end is ever reported.
RunWatch::RunWatch(Clock now, After, Fire) : s_(std::make_shared<State>(State{std::move(now)})) {}
RunWatch::~RunWatch() = default;
void RunWatch::sent(const std::string&, const std::string&) {}
void RunWatch::event(const std::string&, std::string_view, bool) {}
void RunWatch::state(const std::vector<QuickRow>&, const std::string&, bool) {}
std::vector<std::string> RunWatch::reconnected() { return {}; }
bool RunWatch::active() { return false; }
void RunWatch::onIdle(std::function<void()>) {}
RunWatch::Time RunWatch::now() const {
  // Without a clock the system clock answers.
  return s_->now ? s_->now() : std::chrono::system_clock::now();
}

}  // namespace qb
