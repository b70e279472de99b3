#pragma once
// What the call pipeline remembers about one engine's answers: which app each snapshot and
// window came from, and the permission prompts it has seen. It lives and dies with the engine,
// since ids from one engine mean nothing to the next.

#include <map>
#include <mutex>
#include <set>
#include <string>

namespace qb::desktop {

// A control inside a permission prompt, found by its ref.
struct PromptControl {
  std::string role, title;
  bool lone = false;
};

struct EngineBook {
  std::map<std::string, std::string> snaps;      // snapshot id → app
  std::map<std::string, std::string> windows;    // window id → app
  std::set<std::string> promptSnaps;             // snapshots taken of a permission prompt
  std::map<std::string, PromptControl> prompts;  // ref → control
  std::mutex mu;
};

}  // namespace qb::desktop
