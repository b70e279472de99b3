// The app tools: which apps run, starting an installed one, and asking one to quit.
#include "agentdesktop/apps/app_ops.hpp"
#include "agentdesktop/tool.hpp"

namespace qb::agentdesktop {

namespace {

// The operation is a template argument so each onWorld instance is a plain function that fits
// Handler. Each call wraps the World in a WorldDesktop for that call only and builds fresh
// settings with AppSettings::fromEngine.
template <Outcome (*Op)(AppDesktop&, const AppSettings&, const boost::json::object&)>
Outcome onWorld(World& world, const boost::json::object& args) {
  WorldDesktop desktop(world);
  return Op(desktop, AppSettings::fromEngine(), args);
}

// The launch schema names its limit "timeout" while list_apps takes "timeout_ms"; each operation
// reads the key its schema declares.
constexpr ToolDef kAppTools[] = {
    {"desktop_list_apps",
     "Lists the running apps (name, bundle_id, pid, windows, focused, accessible). With app, "
     "only the apps of that name.",
     R"({"type":"object","properties":{"app":{"type":"string"},"timeout_ms":{"type":"number"}}})",
     onWorld<listApps>},
    {"desktop_launch",
     "Brings a running app to the front, or starts an installed one by its name, desktop entry "
     "id or program name and waits for its window.",
     R"({"type":"object","properties":{"app":{"type":"string"},"activate":{"type":"boolean"},)"
     R"("timeout":{"type":"number"}},"required":["app"]})",
     onWorld<launchApp>},
    {"desktop_close_app",
     "Asks every window of a running app to close and waits for the app to quit. An app that "
     "asks to save changes stays open.",
     R"({"type":"object","properties":{"app":{"type":"string"}},"required":["app"]})",
     onWorld<closeApp>},
};

}  // namespace

// The span views a static table and stays valid for the life of the program.
std::span<const ToolDef> appTools() { return kAppTools; }

}  // namespace qb::agentdesktop
