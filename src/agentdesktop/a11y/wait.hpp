#pragma once
// Waiting on the worker thread without spinning: the GLib default main context is iterated
// (which also delivers accessibility events) until an event of interest arrives or a deadline
// passes.

#include <atspi/atspi.h>

#include <chrono>
#include <string>
#include <vector>

namespace qb::agentdesktop::a11y {

using Clock = std::chrono::steady_clock;

// Listens to accessibility events of the given types ("object:text-changed", "window:create")
// for its lifetime, from one app (its unique bus name) or from any when `busName` is empty.
class EventWatch {
 public:
  EventWatch(std::vector<std::string> types, std::string busName);
  ~EventWatch();
  EventWatch(const EventWatch&) = delete;
  EventWatch& operator=(const EventWatch&) = delete;

  // Runs the main context until an event came in or `until` passed; true when an event came.
  // Events already waiting are delivered first.
  bool waitUntil(Clock::time_point until);
  // Events seen so far.
  std::size_t seen() const { return seen_; }

 private:
  static void onEvent(AtspiEvent* event, void* self);
  std::vector<std::string> types_;
  std::string busName_;
  AtspiEventListener* listener_ = nullptr;
  std::size_t seen_ = 0;
  bool fresh_ = false;
};

// Runs the main context until `until`, so events and other sources keep being served.
void waitUntil(Clock::time_point until);

}  // namespace qb::agentdesktop::a11y
