#pragma once
// One tool of the engine: its name, what it tells the model, its input schema, and the handler
// that serves it. Each family of tools exposes its rows; the server lists and routes them all.

#include <boost/json/object.hpp>
#include <span>
#include <string_view>

#include "agentdesktop/answer.hpp"

namespace qb::agentdesktop {

class World;

// Handlers run one at a time on the engine's worker thread (see World).
using Handler = Outcome (*)(World& world, const boost::json::object& args);

struct ToolDef {
  std::string_view name;
  std::string_view description;
  std::string_view inputSchema;  // a JSON Schema object, as JSON text
  Handler handler;
};

std::span<const ToolDef> treeTools();     // snapshot, find, get, is, wait
std::span<const ToolDef> actionTools();   // click and friends through the accessibility interfaces
std::span<const ToolDef> windowTools();   // list_windows, focus_window, press, screenshot
std::span<const ToolDef> appTools();      // list_apps, launch, close_app
std::span<const ToolDef> refusedTools();  // real pointer input, paste, record: not on Linux

}  // namespace qb::agentdesktop
