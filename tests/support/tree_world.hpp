/*
 * Helpers for desktop engine tests: callTool runs the handler of the named tool from a given list
 * against a World, failing the test when no tool has that name; desktopEnv copies the session's
 * display, bus, XDG, PATH and HOME variables for launching apps; eachNode and nodeWith walk a JSON
 * snapshot through each object's children array.
 */
#pragma once
// Shared pieces of the engine's desktop tests: calling a tool's handler directly, walking a
// snapshot, and starting real apps on the test desktop.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agentdesktop/tool.hpp"
#include "agentdesktop/world.hpp"
#include "base/process.hpp"
#include "support/eventually.hpp"

namespace qb::test {

namespace json = boost::json;

inline agentdesktop::Outcome callTool(agentdesktop::World& world, std::string_view name,
                                      const json::object& args,
                                      std::span<const agentdesktop::ToolDef> tools) {
  // The first tool with a matching name wins.
  for (const auto& t : tools)
    if (t.name == name) return t.handler(world, args);
  ADD_FAILURE() << "no tool " << name;
  return std::unexpected(agentdesktop::fail(agentdesktop::kInternal, "no tool"));
}

// "ok" on success, otherwise the error's code, so outcomes compare as strings.
inline std::string codeOf(const agentdesktop::Outcome& o) { return o ? "ok" : o.error().code; }

inline std::vector<std::string> desktopEnv() {
  std::vector<std::string> env;
  for (const char* name :
       {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME",
        "XDG_DATA_HOME", "XDG_CACHE_HOME", "GSETTINGS_BACKEND", "PATH", "HOME"}) {
    // Unset variables are left out, not passed empty.
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

// Visits every node of a snapshot tree, depth first.
inline void eachNode(const json::value& node,
                     const std::function<void(const json::object&, int depth)>& visit,
                     int depth = 0) {
  // A value that isn't an object is skipped along with anything under it.
  if (!node.is_object()) return;
  visit(node.as_object(), depth);
  if (const auto* kids = node.as_object().if_contains("children"); kids && kids->is_array())
    for (const json::value& c : kids->as_array()) eachNode(c, visit, depth + 1);
}

inline std::optional<json::object> nodeWith(const json::value& tree, std::string_view role,
                                            std::string_view name) {
  std::optional<json::object> found;
  eachNode(tree, [&](const json::object& n, int) {
    // Keeps the first match in depth-first order; at() throws when a visited node has no role or
    // name.
    if (!found && n.at("role").as_string() == role && n.at("name").as_string() == name) found = n;
  });
  return found;
}

}  // namespace qb::test
