#pragma once
// Where a child's output goes: the in-memory collector of a foreground run, the capped log of
// a background job, or a plain bounded collector for the environment probe.

#include <string_view>

namespace qb::terminal {

class Writer {
 public:
  virtual ~Writer() = default;
  // Takes the whole chunk; never fails (a sink that cannot keep it drops it quietly).
  virtual void write(std::string_view chunk) = 0;
};

}  // namespace qb::terminal
