#pragma once
// What an engine handed out, so later calls can be checked against it: the snapshots and
// windows it answered (with their apps) and the permission-prompt controls it showed.
#include <map>
#include <mutex>
#include <set>
#include <string>
namespace qb::desktop {
struct PromptControl { std::string role; std::string title; bool lone = false; };
struct EngineBook {
  std::mutex mu;
  std::map<std::string, std::string> snaps;    // snapshot id → app name
  std::map<std::string, std::string> windows;  // window id → app name
  std::set<std::string> promptSnaps;           // snapshots taken of a permission prompt
  std::map<std::string, PromptControl> prompts;  // ref → control
};
}  // namespace qb::desktop
