#pragma once
// The real run driver behind the chat manager's interface. Kept apart from ports.hpp so that
// only the app compiles it.

#include "agent/run/runner.hpp"
#include "appchat/ports.hpp"

namespace qb::appchat {

// The real run driver behind ChatRunner; the driver must outlive it.
class DriverRunner final : public ChatRunner {
 public:
  explicit DriverRunner(agent::Runner& r) : r_(r) {}
  void run(const Context& ctx, const agent::Spec& spec, agent::Sink& sink) override {
    r_.run(ctx, spec, sink);
  }
  void stop(const std::string& runId) override { r_.stop(runId); }
  void stopAll() override { r_.stopAll(); }

 private:
  agent::Runner& r_;
};

}  // namespace qb::appchat
