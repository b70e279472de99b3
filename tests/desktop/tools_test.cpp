// The tool table and the argument check every desktop call passes first.

#include "desktop/call/tools.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "desktop/gates/names.hpp"

namespace qb::desktop {
namespace {

// Looks the tool up first, so each case also proves the name is in the table. It then runs the
// real argument check with blockedApp from the gates as the block test. On success checkArgs fills
// req, which the callers inspect.
CallResult check(std::string_view tool, std::string_view args, Request& req) {
  const ToolSpec* spec = findTool(tool);
  EXPECT_NE(spec, nullptr) << tool;
  // EXPECT_NE does not end the test, so this return keeps *spec below from dereferencing null and
  // lets the remaining cases still run.
  if (spec == nullptr) return CallResult::refuse("no such tool");
  return checkArgs(
      tool, args, [](std::string_view n) { return blockedApp(n); }, *spec, req);
}

// Builds an app value of depth empty arrays, each inside the last, e.g. nested(2) is {"app":[[]]}.
// With 5000 the Refusals case expects the same refusal as broken JSON, so parsing must stop well
// short of that depth.
std::string nested(int depth) {
  return R"({"app":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// The table holds exactly 35 entries and unknown or empty names find nothing. The kind predicates
// sort tools as sampled here: wheel is a point tool but plain click is not, and scroll reads but
// is not an input tool.
TEST(Tools, TableHoldsEachToolOnce) {
  EXPECT_EQ(toolTable().size(), 35U);
  // findTool returns one pointer per name, so two entries sharing a name could not both pass this;
  // that is what makes each name unique.
  for (const ToolSpec& t : toolTable()) EXPECT_EQ(findTool(t.name), &t) << t.name;
  EXPECT_EQ(findTool("desktop_shell"), nullptr);
  EXPECT_EQ(findTool(""), nullptr);
  EXPECT_TRUE(pointTool("desktop_mouse_wheel"));
  EXPECT_FALSE(pointTool("desktop_click"));
  EXPECT_TRUE(inputTool("desktop_right_click"));
  EXPECT_TRUE(inputTool("desktop_paste"));
  EXPECT_FALSE(inputTool("desktop_scroll"));
  EXPECT_TRUE(keyTool("desktop_clear"));
  EXPECT_TRUE(readTool("desktop_scroll"));
  EXPECT_FALSE(readTool("desktop_list_windows"));
}

// Every case must be refused with the exact error code and the whole message, so any wording
// change in checkArgs has to be mirrored here.
TEST(Tools, Refusals) {
  struct Case {
    std::string tool, args, code, message;
  };
  // One character past the 256 that LoggableApp accepts, so an over-long app gets the same refusal
  // as a path or URL.
  const std::string longApp(257, 'a');
  // A non-string surface is echoed with an empty tail, and a non-string ref gets the short
  // message. A malformed ref string adds the @<id>:eN form, which needs text on both sides of the
  // colon. A blank app or window_id counts as missing. xy must be exactly two finite numbers of at
  // most 100000 either way, so 100001, nan and 0x10 fail. A point given by coordinates needs both
  // app and window_id.
  const Case cases[] = {
      // Not an object.
      {"desktop_list_apps", "[1]", "tool_denied", "arguments must be a JSON object"},
      {"desktop_list_apps", "\"{}\"", "tool_denied", "arguments must be a JSON object"},
      {"desktop_list_apps", "{", "tool_denied", "arguments must be a JSON object"},
      {"desktop_list_apps", "{} {}", "tool_denied", "arguments must be a JSON object"},
      {"desktop_list_apps", "{\"app\":\"\xff\"}", "tool_denied", "arguments must be a JSON object"},
      {"desktop_list_apps", nested(5000), "tool_denied", "arguments must be a JSON object"},
      // Names.
      {"desktop_click", R"({"ref_id":"@s:e1","cwd":"/"})", "tool_denied",
       "argument not allowed: cwd"},
      {"desktop_list_apps", R"({"force_electron_a11y":true})", "tool_denied",
       "argument not allowed: force_electron_a11y"},
      {"desktop_click", R"({"ref_id":"@s:e1","text":"x"})", "tool_denied",
       "desktop_click does not take the argument: text"},
      {"desktop_hover", R"({"ref_id":"@s:e1","headed":true})", "tool_denied",
       "desktop_hover does not take the argument: headed"},
      // headed.
      {"desktop_click", R"({"ref_id":"@s:e1","headed":"true"})", "tool_denied",
       "headed must be true or false"},
      {"desktop_press", R"({"app":"Finder","combo":"cmd+c","headed":null})", "tool_denied",
       "headed must be true or false"},
      // app.
      {"desktop_list_apps", R"({"app":5})", "tool_denied", "app must be a string"},
      {"desktop_list_apps", R"({"app":null})", "tool_denied", "app must be a string"},
      {"desktop_list_apps", R"({"app":"/Applications/Safari.app"})", "tool_denied",
       "app takes an app name or bundle ID only (no path or URL)"},
      {"desktop_list_apps", R"({"app":"https://x.example"})", "tool_denied",
       "app takes an app name or bundle ID only (no path or URL)"},
      {"desktop_list_apps", R"({"app":"C:\\Windows"})", "tool_denied",
       "app takes an app name or bundle ID only (no path or URL)"},
      {"desktop_list_apps", R"({"app":"a\tb"})", "tool_denied",
       "app takes an app name or bundle ID only (no path or URL)"},
      {"desktop_list_apps", R"({"app":"a\u0085b"})", "tool_denied",
       "app takes an app name or bundle ID only (no path or URL)"},
      {"desktop_list_apps", R"({"app":")" + longApp + R"("})", "tool_denied",
       "app takes an app name or bundle ID only (no path or URL)"},
      // surface and window_id.
      {"desktop_snapshot", R"({"app":"Finder","surface":"desktop"})", "tool_denied",
       "surface not allowed: desktop"},
      {"desktop_snapshot", R"({"app":"Finder","surface":["window"]})", "tool_denied",
       "surface not allowed: "},
      {"desktop_snapshot", R"({"app":"Finder","window_id":7})", "tool_denied",
       "window_id must be a string"},
      // Durations.
      {"desktop_snapshot", R"({"app":"Finder","timeout_ms":-1})", "tool_denied",
       "timeout_ms must be a number of 0 or more"},
      {"desktop_wait", R"({"ms":"100"})", "tool_denied", "ms must be a number of 0 or more"},
      {"desktop_wait", R"({"timeout":null})", "tool_denied",
       "timeout must be a number of 0 or more"},
      {"desktop_drag", R"({"from":"@s:e1","to":"@s:e2","drop_delay":true})", "tool_denied",
       "drop_delay must be a number of 0 or more"},
      // The target app.
      {"desktop_snapshot", "{}", "app_required", "desktop_snapshot needs the target app (app)"},
      {"desktop_snapshot", R"({"app":"  "})", "app_required",
       "desktop_snapshot needs the target app (app)"},
      {"desktop_wait", R"({"text":"Done"})", "app_required",
       "desktop_wait needs the target app (app)"},
      {"desktop_wait", R"({"window_id":"w1"})", "app_required",
       "desktop_wait needs the target app (app)"},
      {"desktop_mouse_move", R"({"xy":"1,2"})", "app_required",
       "desktop_mouse_move needs the target app (app)"},
      {"desktop_list_windows", R"({"app":"System Settings"})", "blocked_app",
       "this app is blocked"},
      {"desktop_press", R"({"app":"QUORBEL","combo":"q"})", "blocked_app", "this app is blocked"},
      // Refs.
      {"desktop_get", R"({"ref_id":5})", "unknown_ref",
       "ref_id must be a ref from desktop_snapshot"},
      {"desktop_get", R"({"ref_id":"e3"})", "unknown_ref",
       "ref_id must be a ref from desktop_snapshot (@<id>:eN)"},
      {"desktop_get", R"({"ref_id":"@:e3"})", "unknown_ref",
       "ref_id must be a ref from desktop_snapshot (@<id>:eN)"},
      {"desktop_get", R"({"ref_id":"@s1:"})", "unknown_ref",
       "ref_id must be a ref from desktop_snapshot (@<id>:eN)"},
      {"desktop_get", R"({"ref_id":"@s1"})", "unknown_ref",
       "ref_id must be a ref from desktop_snapshot (@<id>:eN)"},
      {"desktop_snapshot", R"({"app":"Finder","root":"s1:e1"})", "unknown_ref",
       "root must be a ref from desktop_snapshot (@<id>:eN)"},
      {"desktop_drag", R"({"from":"@s:e1","to":null})", "unknown_ref",
       "to must be a ref from desktop_snapshot"},
      {"desktop_click", "{}", "unknown_ref", "ref_id is missing"},
      {"desktop_type", R"({"text":"hi"})", "unknown_ref", "ref_id is missing"},
      // Points.
      {"desktop_hover", R"({"xy":"1;2"})", "tool_denied", R"(xy must be "x,y" screen coordinates)"},
      {"desktop_hover", R"({"xy":"1,"})", "tool_denied", R"(xy must be "x,y" screen coordinates)"},
      {"desktop_hover", R"({"xy":"nan,1"})", "tool_denied",
       R"(xy must be "x,y" screen coordinates)"},
      {"desktop_hover", R"({"xy":"inf,1"})", "tool_denied",
       R"(xy must be "x,y" screen coordinates)"},
      {"desktop_hover", R"({"xy":"1e999,1"})", "tool_denied",
       R"(xy must be "x,y" screen coordinates)"},
      {"desktop_hover", R"({"xy":"100001,0"})", "tool_denied",
       R"(xy must be "x,y" screen coordinates)"},
      {"desktop_hover", R"({"xy":"1,2,3"})", "tool_denied",
       R"(xy must be "x,y" screen coordinates)"},
      {"desktop_hover", R"({"xy":"0x10,2"})", "tool_denied",
       R"(xy must be "x,y" screen coordinates)"},
      {"desktop_hover", R"({"xy":[1,2]})", "tool_denied", R"(xy must be "x,y" screen coordinates)"},
      {"desktop_drag", R"({"from":"@s:e1","to_xy":"a,b"})", "tool_denied",
       R"(to_xy must be "x,y" screen coordinates)"},
      {"desktop_mouse_wheel", R"({"app":"Finder","x":1})", "tool_denied",
       "x and y must both be screen coordinates (numbers)"},
      {"desktop_mouse_wheel", R"({"app":"Finder","x":1,"y":"2"})", "tool_denied",
       "x and y must both be screen coordinates (numbers)"},
      {"desktop_mouse_wheel", R"({"app":"Finder","x":1,"y":-100001})", "tool_denied",
       "x and y must both be screen coordinates (numbers)"},
      // Tool rules.
      {"desktop_drag", R"({"from":"@s:e1"})", "tool_denied",
       "drag needs a start (from or from_xy) and an end (to or to_xy)"},
      {"desktop_drag", R"({"to_xy":"1,2"})", "tool_denied",
       "drag needs a start (from or from_xy) and an end (to or to_xy)"},
      {"desktop_hover", "{}", "tool_denied", "hover needs ref_id or xy"},
      {"desktop_mouse_click", R"({"app":"Finder"})", "tool_denied",
       R"(desktop_mouse_click needs xy ("x,y" screen coordinates))"},
      {"desktop_mouse_wheel", R"({"app":"Finder","dy":3})", "tool_denied",
       "mouse_wheel needs x and y (screen coordinates)"},
      // Points without their window.
      {"desktop_hover", R"({"xy":"10,20"})", "app_required",
       "desktop_hover with screen coordinates needs app and window_id (the window the point is "
       "in, from desktop_list_windows)"},
      {"desktop_mouse_click", R"({"app":"Finder","xy":"10,20","window_id":" "})", "app_required",
       "desktop_mouse_click with screen coordinates needs app and window_id (the window the "
       "point is in, from desktop_list_windows)"},
  };
  // A fresh Request per case keeps fields set by one check from showing in the next. The tool and
  // arguments are streamed so a failure names its case.
  for (const auto& c : cases) {
    Request req;
    const CallResult r = check(c.tool, c.args, req);
    EXPECT_FALSE(r.ok) << c.tool << " " << c.args;
    EXPECT_EQ(r.error, c.code) << c.tool << " " << c.args;
    EXPECT_EQ(r.message, c.message) << c.tool << " " << c.args;
  }
}

// Empty text, null, whitespace and a padded empty object are all taken as no arguments: the call
// is accepted and nothing is stored in req.args.
TEST(Tools, NoArgumentsIsAnEmptyObject) {
  for (const char* args : {"", "null", "  \n", " {} "}) {
    Request req;
    EXPECT_TRUE(check("desktop_list_apps", args, req).empty()) << args;
    EXPECT_TRUE(req.args.empty()) << args;
  }
}

// Each case gives the raw arguments, the arguments expected to reach the engine, and the Request
// fields checkArgs should fill. Fields a case leaves out must stay at their defaults.
TEST(Tools, AcceptedRequests) {
  struct Case {
    std::string tool, args;
    // Compared as parsed JSON against engineArgs(req). headed is dropped, padding inside values is
    // kept, and timeouts above 45000 are cut to 45000, e.g. timeout 90000 becomes 45000 for both
    // wait and launch.
    std::string engine;  // the engine's arguments
    // Trimmed copies: " w1 " gives windowId w1 and a padded app gives a trimmed app, while the
    // engine still receives the padded text.
    std::string app, windowId;
    // Snapshot ids taken from the text between @ and the first colon, so @s1:x:y gives s1. They
    // follow a fixed key order rather than the JSON order: drag sends to before from, yet gives
    // {a, b}.
    std::vector<std::string> refs;
    // The xy text may carry spaces around each number, and mouse_wheel's separate x and y give one
    // point.
    std::vector<std::pair<double, double>> points;
    // True when asked for. Hover, drag and mouse_wheel are headed even without the argument, and
    // each then sets grant to physical.
    bool headed = false;
    std::string grant;
    // In these cases it is the larger of ms and timeout, truncated and capped at 45000. So ms
    // 250.9 with timeout 12 gives 250, the overflowing values give 45000, and launch leaves it at
    // 0.
    std::int64_t waitMs = 0;
  };
  const Case cases[] = {
      {.tool = "desktop_wait",
       .args = R"({"timeout":90000,"ms":100})",
       .engine = R"({"timeout":45000,"ms":100})",
       .waitMs = 45000},
      {.tool = "desktop_wait",
       .args = R"({"ms":1e300,"element":"@a:e1"})",
       .engine = R"({"ms":45000,"element":"@a:e1"})",
       .refs = {"a"},
       .waitMs = 45000},
      {.tool = "desktop_wait",
       .args = R"({"ms":1e99999})",
       .engine = R"({"ms":45000})",
       .waitMs = 45000},
      {.tool = "desktop_wait",
       .args = R"({"ms":18446744073709551615})",
       .engine = R"({"ms":45000})",
       .waitMs = 45000},
      {.tool = "desktop_wait",
       .args = R"({"ms":250.9,"timeout":12})",
       .engine = R"({"ms":250.9,"timeout":12})",
       .waitMs = 250},
      {.tool = "desktop_launch",
       .args = R"({"app":" Finder ","timeout":50000})",
       .engine = R"({"app":" Finder ","timeout":45000})",
       .app = "Finder"},
      {.tool = "desktop_click",
       .args = R"({"ref_id":"@s1:e3","headed":true})",
       .engine = R"({"ref_id":"@s1:e3"})",
       .refs = {"s1"},
       .headed = true,
       .grant = "physical"},
      {.tool = "desktop_click",
       .args = R"({"headed":false,"ref_id":"@s1:x:y"})",
       .engine = R"({"ref_id":"@s1:x:y"})",
       .refs = {"s1"}},
      {.tool = "desktop_hover",
       .args = R"({"xy":" 10.5 , -3 ","app":"Finder","window_id":" w1 "})",
       .engine = R"({"xy":" 10.5 , -3 "})",
       .app = "Finder",
       .windowId = "w1",
       .points = {{10.5, -3}},
       .headed = true,
       .grant = "physical"},
      {.tool = "desktop_hover",
       .args = R"({"ref_id":"@s:e1"})",
       .engine = R"({"ref_id":"@s:e1"})",
       .refs = {"s"},
       .headed = true,
       .grant = "physical"},
      {.tool = "desktop_drag",
       .args = R"({"to":"@b:e2","from":"@a:e1"})",
       .engine = R"({"to":"@b:e2","from":"@a:e1"})",
       .refs = {"a", "b"},
       .headed = true,
       .grant = "physical"},
      {.tool = "desktop_mouse_wheel",
       .args = R"({"app":"Finder","window_id":"w","x":100000,"y":-1.5,"dy":3})",
       .engine = R"({"x":100000,"y":-1.5,"dy":3})",
       .app = "Finder",
       .windowId = "w",
       .points = {{100000, -1.5}},
       .headed = true,
       .grant = "physical"},
      // With a key twice the later one counts, both for the check and for the engine.
      {.tool = "desktop_list_windows",
       .args = R"({"app":"System Settings","app":"Finder"})",
       .engine = R"({"app":"Finder"})",
       .app = "Finder"},
  };
  for (const auto& c : cases) {
    Request req;
    const CallResult r = check(c.tool, c.args, req);
    // ASSERT ends the whole test at the first refused case, since the field checks after it would
    // only read an untouched Request.
    ASSERT_TRUE(r.empty()) << c.args << ": " << r.error << " " << r.message;
    // engineArgs(req) is what gets forwarded, so this pins the exact argument object the engine
    // receives.
    EXPECT_EQ(engineArgs(req), boost::json::parse(c.engine)) << c.args;
    EXPECT_EQ(req.app, c.app) << c.args;
    EXPECT_EQ(req.windowId, c.windowId) << c.args;
    EXPECT_EQ(req.refs, c.refs) << c.args;
    EXPECT_EQ(req.points, c.points) << c.args;
    EXPECT_EQ(req.headed, c.headed) << c.args;
    EXPECT_EQ(req.grant, c.grant) << c.args;
    EXPECT_EQ(req.waitMs, c.waitMs) << c.args;
    // Whatever the tool, headed is consumed by the check and never left in the stored arguments.
    EXPECT_FALSE(req.args.contains("headed")) << c.args;
  }
}

// Mirrors the last AcceptedRequests case: with a key given twice the later value is checked, so a
// blocked app placed last is still refused.
TEST(Tools, ADuplicatedKeyCannotHideABlockedApp) {
  Request req;
  const CallResult r =
      check("desktop_list_windows", R"({"app":"Finder","app":"System Settings"})", req);
  EXPECT_EQ(r.error, "blocked_app");
}

// Names of 256 letters pass and 257 fail, and bundle IDs and Hangul names pass. The rejected
// samples are a slash, a backslash, a colon, a line feed, DEL and a C1 control character.
TEST(Tools, LoggableApp) {
  EXPECT_TRUE(loggableApp("com.apple.Safari"));
  EXPECT_TRUE(loggableApp("시스템 설정"));
  EXPECT_TRUE(loggableApp(std::string(256, 'a')));
  EXPECT_FALSE(loggableApp(std::string(257, 'a')));
  for (const char* bad : {"a/b", "a\\b", "a:b", "a\nb", "a\x7f", "a\u009fb"})
    EXPECT_FALSE(loggableApp(bad)) << bad;
}

}  // namespace
}  // namespace qb::desktop
