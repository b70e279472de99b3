#pragma once
// The pipeline's private parts shared by its source files: the turn, and the record real key
// input keeps while it holds the front.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/inbox.hpp"
#include "desktop/call/pipeline.hpp"

namespace qb::desktop {

// The right to talk to the engine: a queue with room for one token.
struct Pipeline::Turn {
  base::Inbox<int> slot{1};
  Turn() { slot.tryPush(1); }
  // Gives the turn back when it leaves scope.
  struct Hold {
    Turn* t = nullptr;
    Hold() = default;
    explicit Hold(Turn* turn) : t(turn) {}
    Hold(Hold&& o) noexcept : t(std::exchange(o.t, nullptr)) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (t) t->slot.tryPush(1);
    }
  };
};

// While real key input holds the front: the app the keys go to, when the gate started, the
// window that was in front before, and the engine to put that window back with.
class Pipeline::Held {
 public:
  std::string target;
  std::chrono::steady_clock::time_point start;
  std::optional<platform::FrontInfo> previous;
  std::vector<long long> pids;
  std::shared_ptr<Engine> refocus;
  std::chrono::milliseconds timeout{0};

  bool targetHas(long long pid) const { return std::ranges::find(pids, pid) != pids.end(); }
};

// Puts the previous front window back when the call that holds the front ends, however it
// ends.
class Pipeline::HeldGuard {
 public:
  explicit HeldGuard(Pipeline& p) : p_(p) {}
  HeldGuard(const HeldGuard&) = delete;
  HeldGuard& operator=(const HeldGuard&) = delete;
  ~HeldGuard() {
    if (held) p_.heldDone(*held);
  }
  std::unique_ptr<Held> held;

 private:
  Pipeline& p_;
};

}  // namespace qb::desktop
