#pragma once
// The fixed table of desktop tools the agent may call, and the check every call's arguments
// pass before anything reaches the engine. The check is the first line of defence: it refuses
// what no tool needs (paths, environments, raw engine switches), keeps waits bounded, and
// turns refs and screen points into values the later gates can test.

#include <boost/json/object.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/call/result.hpp"

namespace qb::desktop {

// One row of the tool table.
struct ToolSpec {
  std::string_view name;
  std::vector<std::string_view> args;     // allowed argument names
  bool needApp = false;                   // `app` is required
  bool preflight = false;                 // the target app is checked before the call
  bool physical = false;                  // always real keyboard and mouse input
  std::vector<std::string_view> refArgs;  // arguments that hold snapshot refs
  // Arguments that hold screen points; "x,y" stands for the numeric pair `x` and `y`.
  std::vector<std::string_view> points;
  std::vector<std::string_view> local;  // arguments kept from the engine
  std::string_view grant;               // the grant the row itself needs
};

// The row of `tool`, or null for a tool that is not on the list.
const ToolSpec* findTool(std::string_view tool);
// Every row, in table order.
const std::vector<ToolSpec>& toolTable();

// Arguments never accepted, whatever the tool.
bool forbiddenArg(std::string_view name);
// Values `surface` may take.
bool allowedSurface(std::string_view value);
// Arguments that are durations in milliseconds, bounded by `kMaxNumberArg`.
bool numberArg(std::string_view name);
// Tools that send keys.
bool keyTool(std::string_view tool);
// Tools that send keys or clicks.
bool inputTool(std::string_view tool);
// Tools that only read, never stopped by the permission-prompt gate.
bool readTool(std::string_view tool);
// Tools that take screen points.
bool pointTool(std::string_view tool);

inline constexpr double kMaxNumberArg = 45000;
inline constexpr double kMaxCoordinate = 100000;
inline constexpr std::size_t kMaxAppBytes = 256;

// One call after its arguments were accepted.
struct Request {
  boost::json::object args;       // as given, `headed` removed, durations clamped
  std::string app;                // trimmed
  std::vector<std::string> refs;  // snapshot ids of the refs given, in table order
  std::string refApp;             // app of the first ref (filled in by the pipeline)
  std::string windowId;           // trimmed
  std::int64_t waitMs = 0;        // desktop_wait: its longest duration argument
  bool headed = false;
  std::vector<std::pair<double, double>> points;
  std::vector<std::string> local;
  std::string grant;  // "" or "physical"
};

// Checks `argsJson` for `tool` (whose row is `spec`) and fills `out`. An empty result means
// accepted; anything else is the refusal to answer with. `blocked` says whether an app name is
// out of reach.
CallResult checkArgs(std::string_view tool, std::string_view argsJson,
                     const std::function<bool(std::string_view)>& blocked, const ToolSpec& spec,
                     Request& out);

// The arguments the engine receives: the accepted ones without the row's local names.
boost::json::object engineArgs(const Request& req);

// An app name fit for the call log: at most 256 bytes, no slash, backslash, colon or control
// character (so it cannot pass for a path or break a line).
bool loggableApp(std::string_view app);

// The snapshot id of a ref "@<id>:<element>", or empty when `ref` is not of that form.
std::string_view refSnapshot(std::string_view ref);

}  // namespace qb::desktop
