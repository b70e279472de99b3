#include "agentdesktop/a11y/wait.hpp"

#include <glib.h>

#include <algorithm>

namespace qb::agentdesktop::a11y {

namespace {

gboolean markFired(gpointer flag) {
  *static_cast<bool*>(flag) = true;
  return G_SOURCE_REMOVE;
}

// Iterates the default main context until `stop()` holds or `until` passes.
template <class Stop>
void iterateUntil(Clock::time_point until, Stop stop) {
  while (!stop()) {
    const auto now = Clock::now();
    if (now >= until) return;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    bool fired = false;
    const guint timer = g_timeout_add(static_cast<guint>(std::max<std::int64_t>(left.count(), 1)),
                                      markFired, &fired);
    while (!fired && !stop()) g_main_context_iteration(nullptr, TRUE);
    if (!fired) g_source_remove(timer);
  }
}

// Delivers what is already waiting, bounded so a source that is always ready cannot hold us.
void drain() {
  for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

}  // namespace

EventWatch::EventWatch(std::vector<std::string> types, std::string busName)
    : types_(std::move(types)), busName_(std::move(busName)) {
  listener_ = atspi_event_listener_new(onEvent, this, nullptr);
  for (const std::string& t : types_) atspi_event_listener_register(listener_, t.c_str(), nullptr);
}

EventWatch::~EventWatch() {
  for (const std::string& t : types_)
    atspi_event_listener_deregister(listener_, t.c_str(), nullptr);
  g_object_unref(listener_);
}

void EventWatch::onEvent(AtspiEvent* event, void* self) {
  auto* watch = static_cast<EventWatch*>(self);
  bool ours = watch->busName_.empty();
  if (!ours && event->source != nullptr) {
    const AtspiObject* source = ATSPI_OBJECT(event->source);
    ours = source->app != nullptr && source->app->bus_name != nullptr &&
           watch->busName_ == source->app->bus_name;
  }
  if (ours) {
    ++watch->seen_;
    watch->fresh_ = true;
  }
  g_boxed_free(ATSPI_TYPE_EVENT, event);
}

bool EventWatch::waitUntil(Clock::time_point until) {
  drain();  // what already arrived counts before blocking
  if (!fresh_) iterateUntil(until, [this] { return fresh_; });
  drain();  // a burst of events (typing, a window filling in) is answered with one look
  const bool came = fresh_;
  fresh_ = false;
  return came;
}

void waitUntil(Clock::time_point until) {
  iterateUntil(until, [] { return false; });
}

}  // namespace qb::agentdesktop::a11y
