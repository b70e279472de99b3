#pragma once
// What the chat manager needs of the run driver, as a small interface: the app adapts the real
// run driver (adapters.hpp), tests put recording fakes in its place. Messages to the service go
// out through the link's one port, link::Outbound.

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/run/runner.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "link/messages.hpp"

namespace qb::appchat {

class ChatRunner {
 public:
  virtual ~ChatRunner() = default;
  // Blocks until the run is over; the sink's last call carries the final event.
  virtual void run(const Context& ctx, const agent::Spec& spec, agent::Sink& sink) = 0;
  virtual void stop(const std::string& runId) = 0;
  virtual void stopAll() = 0;
};

}  // namespace qb::appchat
