/*
 * Defines the fixed table of computer-control tools and the argument check every call passes
 * through. buildTable gives each tool its accepted argument names and flags; toolTable builds the
 * table once, and findTool looks up a row by name. checkArgs parses the argument JSON and refuses
 * forbidden or unlisted keys. It then fills a Request in a fixed order: headed and grant, app,
 * surface, window_id, numbers, the app requirement and block list, refs, points, and the per-tool
 * presence rules. engineArgs then strips the local-only arguments.
 */
#include "desktop/call/tools.hpp"

#include <algorithm>
#include <array>
#include <boost/json/parse.hpp>
#include <charconv>
#include <cmath>
#include <system_error>

#include "base/strings.hpp"
#include "desktop/call/json_limits.hpp"

namespace qb::desktop {
namespace {

using namespace std::string_view_literals;

std::vector<ToolSpec> buildTable() {
  std::vector<ToolSpec> t;
  // Returns the row just added so the caller can set its flags; the reference is valid only until
  // the next row call, since push_back may move the vector's storage.
  const auto row = [&](std::string_view name, std::vector<std::string_view> args) -> ToolSpec& {
    t.push_back(ToolSpec{.name = name, .args = std::move(args)});
    return t.back();
  };
  row("desktop_list_apps", {"app", "timeout_ms"});
  // needApp makes checkArgs refuse with app_required when app is missing or only whitespace.
  row("desktop_list_windows", {"app", "timeout_ms"}).needApp = true;
  {
    ToolSpec& r = row("desktop_snapshot",
                      {"app", "compact", "include_bounds", "interactive_only", "max_depth", "root",
                       "skeleton", "surface", "timeout_ms", "window_id"});
    r.needApp = true;
    // Each refArgs entry, when given, must be a string shaped "@<id>:eN"; checkArgs records the id
    // part in Request::refs.
    r.refArgs = {"root"};
  }
  {
    ToolSpec& r =
        row("desktop_find", {"app", "count", "description", "exact", "first", "last", "limit",
                             "name", "native_id", "nth", "role", "root", "states", "surface",
                             "text", "timeout_ms", "value", "window_id"});
    r.needApp = true;
    r.preflight = true;
    r.refArgs = {"root"};
  }
  for (std::string_view name : {"desktop_get"sv, "desktop_is"sv})
    row(name, {"ref_id", "property"}).refArgs = {"ref_id"};
  for (std::string_view name :
       {"desktop_click"sv, "desktop_double_click"sv, "desktop_triple_click"sv,
        "desktop_right_click"sv, "desktop_clear"sv, "desktop_focus"sv})
    row(name, {"ref_id", "timeout_ms", "headed"}).refArgs = {"ref_id"};
  row("desktop_type", {"ref_id", "timeout_ms", "headed", "text", "interval_ms"}).refArgs = {
      "ref_id"};
  row("desktop_scroll", {"ref_id", "timeout_ms", "headed", "direction", "amount"}).refArgs = {
      "ref_id"};
  for (std::string_view name : {"desktop_set_value"sv, "desktop_select"sv})
    row(name, {"ref_id", "timeout_ms", "value"}).refArgs = {"ref_id"};
  for (std::string_view name : {"desktop_toggle"sv, "desktop_check"sv, "desktop_uncheck"sv,
                                "desktop_expand"sv, "desktop_collapse"sv, "desktop_scroll_to"sv})
    row(name, {"ref_id", "timeout_ms"}).refArgs = {"ref_id"};
  const auto appRow = [&](std::string_view name, std::vector<std::string_view> args) {
    ToolSpec& r = row(name, std::move(args));
    r.needApp = true;
    r.preflight = true;
    return &r;
  };
  appRow("desktop_press", {"app", "combo", "window_id", "headed"});
  appRow("desktop_launch", {"app", "activate", "timeout"});
  appRow("desktop_close_app", {"app"});
  appRow("desktop_focus_window", {"app", "title", "window_id"});
  {
    ToolSpec& r =
        row("desktop_wait", {"action", "app", "count", "element", "event", "menu", "menu_closed",
                             "ms", "predicate", "text", "timeout", "value", "window", "window_id"});
    // desktop_wait leaves needApp false here; checkArgs turns it on per call from window_id or any
    // key in kWaitAppArgs.
    r.preflight = true;
    r.refArgs = {"element"};
  }
  appRow("desktop_screenshot", {"app", "window_id"});
  row("desktop_record", {"action", "marker", "seconds", "start_at", "id", "wait_ms"});
  // physical makes checkArgs set headed, and with it the "physical" grant, whatever the caller
  // sends. The local names app and window_id are still checked, but engineArgs removes them before
  // the engine sees the call.
  const auto pointRow = [&](std::string_view name, std::vector<std::string_view> args) {
    ToolSpec& r = row(name, std::move(args));
    r.preflight = true;
    r.physical = true;
    r.local = {"app", "window_id"};
    return &r;
  };
  {
    ToolSpec* r = pointRow("desktop_hover", {"ref_id", "xy", "timeout_ms", "app", "window_id"});
    r->refArgs = {"ref_id"};
    r->points = {"xy"};
  }
  {
    ToolSpec* r = pointRow("desktop_drag", {"from", "to", "from_xy", "to_xy", "duration",
                                            "drop_delay", "timeout_ms", "app", "window_id"});
    r->refArgs = {"from", "to"};
    r->points = {"from_xy", "to_xy"};
  }
  const auto mouseRow = [&](std::string_view name, std::vector<std::string_view> args,
                            std::string_view points) {
    ToolSpec* r = pointRow(name, std::move(args));
    r->needApp = true;
    // The single points entry is either an argument holding an "x,y" string, or the literal "x,y",
    // which checkArgs reads as the two numeric arguments x and y.
    r->points = {points};
  };
  mouseRow("desktop_mouse_move", {"xy", "app", "window_id"}, "xy");
  mouseRow("desktop_mouse_click", {"xy", "button", "count", "modifiers", "app", "window_id"}, "xy");
  mouseRow("desktop_mouse_wheel", {"x", "y", "dx", "dy", "modifiers", "app", "window_id"}, "x,y");
  appRow("desktop_paste", {"app", "window_id", "text"});
  return t;
}

// Checked before the tool's own list, so these names are refused as "argument not allowed" even if
// a row listed one.
constexpr std::array kForbiddenArgs = {
    "force"sv,     "args"sv,        "env"sv,    "cwd"sv,          "cdp"sv,
    "no_attach"sv, "output_path"sv, "screen"sv, "notification"sv, "force_electron_a11y"sv};
constexpr std::array kSurfaces = {"window"sv, "focused"sv, "menu"sv,  "menubar"sv,
                                  "sheet"sv,  "popover"sv, "alert"sv, "toolbar"sv};
// Each of these, when present, must be a JSON number of 0 or more, and checkArgs caps it at
// kMaxNumberArg.
constexpr std::array kNumberArgs = {"timeout"sv, "timeout_ms"sv, "ms"sv, "duration"sv,
                                    "drop_delay"sv};
constexpr std::array kKeyTools = {"desktop_press"sv, "desktop_type"sv, "desktop_clear"sv,
                                  "desktop_paste"sv};
constexpr std::array kClickTools = {"desktop_click"sv, "desktop_double_click"sv,
                                    "desktop_triple_click"sv, "desktop_right_click"sv};
constexpr std::array kReadTools = {"desktop_get"sv,    "desktop_is"sv,        "desktop_wait"sv,
                                   "desktop_scroll"sv, "desktop_scroll_to"sv, "desktop_snapshot"sv,
                                   "desktop_find"sv};
// desktop_wait needs its app once it waits for anything that lives in an app.
constexpr std::array kWaitAppArgs = {"text"sv, "window"sv,      "event"sv,
                                     "menu"sv, "menu_closed"sv, "count"sv};

template <class List>
bool listed(const List& list, std::string_view s) {
  return std::ranges::find(list, s) != list.end();
}

bool has(const boost::json::object& o, std::string_view key) { return o.contains(key); }

// A text holding one number and nothing else, as a person writes it ("12", "-3.5", "+1e2").
bool parseNumber(std::string_view s, double& out) {
  s = base::trimUnicodeSpace(s);
  // One leading '+' is stripped here because from_chars does not accept it; a second sign is
  // refused, so "+1e2" gives 100 while "+-1" and "++1" fail.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-') || s.starts_with('+')) return false;
  }
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The parse must consume every byte, so "12px" or "1 2" fail even though from_chars reads their
  // leading number.
  return ec == std::errc{} && end == s.data() + s.size();
}

bool coordinate(double v) { return std::isfinite(v) && std::fabs(v) <= kMaxCoordinate; }

// "x,y": two coordinates separated by the first comma.
bool parsePoint(const boost::json::value& v, std::pair<double, double>& out) {
  if (!v.is_string()) return false;
  const std::string_view s = v.get_string();
  // Only the first comma splits: "10,20,30" gives "10" and "20,30", and the second half fails
  // parseNumber, so the point is refused.
  const auto comma = s.find(',');
  if (comma == std::string_view::npos) return false;
  return parseNumber(s.substr(0, comma), out.first) &&
         parseNumber(s.substr(comma + 1), out.second) && coordinate(out.first) &&
         coordinate(out.second);
}

bool jsonCoordinate(const boost::json::value* v, double& out) {
  if (v == nullptr || !v->is_number()) return false;
  out = v->to_number<double>();
  return coordinate(out);
}

std::string cat(std::string_view a, std::string_view b) {
  std::string s(a);
  s.append(b);
  return s;
}

CallResult denied(std::string message) { return CallResult::refuse(kToolDenied, message); }

}  // namespace

const std::vector<ToolSpec>& toolTable() {
  // Built once on first use and never changed afterwards, so the ToolSpec pointers findTool
  // returns stay valid for the rest of the program.
  static const std::vector<ToolSpec> kTable = buildTable();
  return kTable;
}

const ToolSpec* findTool(std::string_view tool) {
  const auto& t = toolTable();
  const auto it = std::ranges::find(t, tool, &ToolSpec::name);
  return it == t.end() ? nullptr : &*it;
}

bool forbiddenArg(std::string_view name) { return listed(kForbiddenArgs, name); }
bool allowedSurface(std::string_view value) { return listed(kSurfaces, value); }
bool numberArg(std::string_view name) { return listed(kNumberArgs, name); }
bool keyTool(std::string_view tool) { return listed(kKeyTools, tool); }
bool inputTool(std::string_view tool) { return keyTool(tool) || listed(kClickTools, tool); }
bool readTool(std::string_view tool) { return listed(kReadTools, tool); }
bool pointTool(std::string_view tool) {
  const ToolSpec* spec = findTool(tool);
  return spec != nullptr && !spec->points.empty();
}

// Refuses names over kMaxAppBytes and any byte that would make a path or URL ('/', '\\', ':') or a
// control character: C0, DEL, or C1 in its UTF-8 form. For example "/tmp/x" fails at its first
// byte.
bool loggableApp(std::string_view app) {
  if (app.size() > kMaxAppBytes) return false;
  for (std::size_t i = 0; i < app.size(); ++i) {
    const auto c = static_cast<unsigned char>(app[i]);
    if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7F) return false;
    // C1 controls, U+0080..U+009F, are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < app.size()) {
      const auto next = static_cast<unsigned char>(app[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

// Takes the id between '@' and the first colon, and both sides must be non-empty: "@s3:e12" gives
// "s3" and "@a:b:c" gives "a". "s3:e12", "@:e1" and "@s3:" give an empty view, which checkArgs
// treats as an unknown ref.
std::string_view refSnapshot(std::string_view ref) {
  if (!ref.starts_with('@')) return {};
  ref.remove_prefix(1);
  const auto colon = ref.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == ref.size()) return {};
  return ref.substr(0, colon);
}

CallResult checkArgs(std::string_view tool, std::string_view argsJson,
                     const std::function<bool(std::string_view)>& blocked, const ToolSpec& spec,
                     Request& out) {
  // Reset first so that no field survives from an earlier use; on a refusal, out keeps whatever
  // was filled before the failing check.
  out = Request{};
  boost::json::object& args = out.args;

  // Empty text or a bare null means no arguments, leaving args an empty object so that every later
  // lookup misses.
  const std::string_view text = base::trimUnicodeSpace(argsJson);
  if (!text.empty() && text != "null") {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(text, ec, {}, jsonOptions());
    if (ec || !v.is_object() || !text.starts_with('{'))
      return denied("arguments must be a JSON object");
    args = std::move(v.get_object());
  }

  for (const auto& kv : args) {
    const std::string_view key = kv.key();
    if (forbiddenArg(key)) return denied(cat("argument not allowed: ", key));
    if (!listed(spec.args, key))
      return denied(cat(cat(tool, " does not take the argument: "), key));
  }

  out.headed = spec.physical;
  // headed can only add to the spec's physical flag: for a physical tool, a caller's false still
  // leaves it on. The key is erased so it never reaches the engine.
  if (const auto* h = args.if_contains("headed")) {
    if (!h->is_bool()) return denied("headed must be true or false");
    out.headed = out.headed || h->get_bool();
    args.erase("headed");
  }
  out.local.assign(spec.local.begin(), spec.local.end());
  out.grant = std::string(spec.grant);
  // A spec's own grant takes precedence; only headed calls without one fall back to "physical".
  if (out.headed && out.grant.empty()) out.grant = "physical";

  if (const auto* a = args.if_contains("app")) {
    if (!a->is_string()) return denied("app must be a string");
    // An app that trims to empty skips the name check and counts as absent for needApp.
    out.app = std::string(base::trimUnicodeSpace(a->get_string()));
    if (!out.app.empty() && !loggableApp(out.app))
      return denied("app takes an app name or bundle ID only (no path or URL)");
  }

  if (const auto* s = args.if_contains("surface")) {
    if (!s->is_string()) return denied("surface not allowed: ");
    if (!allowedSurface(s->get_string()))
      return denied(cat("surface not allowed: ", s->get_string()));
  }

  if (const auto* w = args.if_contains("window_id")) {
    if (!w->is_string()) return denied("window_id must be a string");
    out.windowId = std::string(base::trimUnicodeSpace(w->get_string()));
  }

  // Tracks the largest number argument for desktop_wait's waitMs: with timeout 5000 and ms 200 it
  // becomes 5000. Values above kMaxNumberArg are capped both here and in args, so the engine
  // receives the capped integer.
  double longest = 0;
  for (std::string_view name : kNumberArgs) {
    auto* v = args.if_contains(name);
    if (v == nullptr) continue;
    if (!v->is_number() || !(v->to_number<double>() >= 0))
      return denied(cat(name, " must be a number of 0 or more"));
    double n = v->to_number<double>();
    if (n > kMaxNumberArg) {
      n = kMaxNumberArg;
      *v = static_cast<std::int64_t>(kMaxNumberArg);
    }
    longest = std::max(longest, n);
  }
  if (tool == "desktop_wait") out.waitMs = static_cast<std::int64_t>(longest);

  bool needApp = spec.needApp;
  if (tool == "desktop_wait") {
    // A window_id, or any kWaitAppArgs key such as text, ties the wait to an app, so app becomes
    // required.
    needApp = needApp || !out.windowId.empty() ||
              std::ranges::any_of(kWaitAppArgs, [&](std::string_view k) { return has(args, k); });
  }
  if (needApp && out.app.empty())
    return CallResult::refuse(kAppRequired, cat(tool, " needs the target app (app)"));

  // An empty blocked function skips the block list.
  if (!out.app.empty() && blocked && blocked(out.app))
    return CallResult::refuse(kBlockedApp, "this app is blocked");

  // Refs are checked here only for their form; each present ref adds its snapshot id to out.refs,
  // in refArgs order.
  for (std::string_view name : spec.refArgs) {
    const auto* v = args.if_contains(name);
    if (v == nullptr) continue;
    if (!v->is_string())
      return CallResult::refuse(kUnknownRef, cat(name, " must be a ref from desktop_snapshot"));
    const std::string_view snap = refSnapshot(v->get_string());
    if (snap.empty()) {
      return CallResult::refuse(kUnknownRef,
                                cat(name, " must be a ref from desktop_snapshot (@<id>:eN)"));
    }
    out.refs.emplace_back(snap);
  }
  // ref_id is required only for ref tools without points; desktop_hover lists ref_id but may use
  // xy instead, and its rule follows below.
  if (listed(spec.refArgs, "ref_id") && spec.points.empty() && !has(args, "ref_id"))
    return CallResult::refuse(kUnknownRef, "ref_id is missing");

  for (std::string_view name : spec.points) {
    // The "x,y" marker reads two numeric arguments. Both absent is skipped, but one alone fails: x
    // 10 with no y is refused because jsonCoordinate gets nullptr.
    if (name == "x,y") {
      const auto* x = args.if_contains("x");
      const auto* y = args.if_contains("y");
      if (x == nullptr && y == nullptr) continue;
      std::pair<double, double> p;
      if (!jsonCoordinate(x, p.first) || !jsonCoordinate(y, p.second))
        return denied("x and y must both be screen coordinates (numbers)");
      out.points.push_back(p);
      continue;
    }
    const auto* v = args.if_contains(name);
    if (v == nullptr) continue;
    std::pair<double, double> p;
    if (!parsePoint(*v, p)) return denied(cat(name, " must be \"x,y\" screen coordinates"));
    out.points.push_back(p);
  }

  if (tool == "desktop_drag" &&
      (!(has(args, "from") || has(args, "from_xy")) || !(has(args, "to") || has(args, "to_xy"))))
    return denied("drag needs a start (from or from_xy) and an end (to or to_xy)");
  if (tool == "desktop_hover" && !has(args, "ref_id") && !has(args, "xy"))
    return denied("hover needs ref_id or xy");
  if ((tool == "desktop_mouse_move" || tool == "desktop_mouse_click") && !has(args, "xy"))
    return denied(cat(tool, " needs xy (\"x,y\" screen coordinates)"));
  // Having only one of x and y was already refused in the points loop, so this catches both
  // missing.
  if (tool == "desktop_mouse_wheel" && !has(args, "x") && !has(args, "y"))
    return denied("mouse_wheel needs x and y (screen coordinates)");

  // Any parsed point ties the call to a window; hover by ref_id alone has no points and needs
  // neither app nor window_id.
  if (!out.points.empty() && (out.app.empty() || out.windowId.empty())) {
    return CallResult::refuse(kAppRequired,
                              cat(tool,
                                  " with screen coordinates needs app and window_id (the window "
                                  "the point is in, from desktop_list_windows)"));
  }
  // The empty record, which callers read as "go on".
  return {};
}

// Works on a copy, leaving req.args unchanged.
boost::json::object engineArgs(const Request& req) {
  boost::json::object o = req.args;
  for (const std::string& name : req.local) o.erase(name);
  return o;
}

}  // namespace qb::desktop
