// Tools the app never sends on Linux: real pointer input, the clipboard paste and the screen
// recorder need a real-input engine, which this one is not. Should one arrive anyway, it gets a
// plain failure naming the way that works here.
#include <string>

#include "agentdesktop/tool.hpp"

namespace qb::agentdesktop {

namespace {

Outcome pointerInput(World& /*world*/, const boost::json::object& /*args*/) {
  return std::unexpected(
      unsupported("real mouse input is not available on Linux; act on a ref from desktop_snapshot "
                  "(desktop_click, desktop_scroll, desktop_focus)"));
}

Outcome paste(World& /*world*/, const boost::json::object& /*args*/) {
  return std::unexpected(
      unsupported("desktop_paste is not available on Linux; use desktop_type with a ref"));
}

Outcome record(World& /*world*/, const boost::json::object& /*args*/) {
  return std::unexpected(unsupported("screen recording is not available on Linux"));
}

constexpr std::string_view kAnyObject = R"({"type":"object"})";

constexpr ToolDef kRefused[] = {
    {"desktop_hover", "", kAnyObject, pointerInput},
    {"desktop_drag", "", kAnyObject, pointerInput},
    {"desktop_mouse_move", "", kAnyObject, pointerInput},
    {"desktop_mouse_click", "", kAnyObject, pointerInput},
    {"desktop_mouse_wheel", "", kAnyObject, pointerInput},
    {"desktop_paste", "", kAnyObject, paste},
    {"desktop_record", "", kAnyObject, record},
};

}  // namespace

std::span<const ToolDef> refusedTools() { return kRefused; }

}  // namespace qb::agentdesktop
