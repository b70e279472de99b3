#pragma once
// Where a run's output goes: the run driver's caller implements it, the pump calls it.

#include <string>

#include "agent/parse/event.hpp"

namespace qb::agent {

// Receiver of a run's output. Both are called on the task that called Run.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void event(const std::string& runID, const agent::Event& e) = 0;
  // The engine's conversation id, as soon as it is known.
  virtual void session(const std::string& runID, const std::string& conversation) = 0;
};

}  // namespace qb::agent
