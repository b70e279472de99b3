// Windows, keys and screenshots through the X display: the tools that need no accessibility
// interface. Windows are named by their X id written as "0x…" hex, the id desktop_list_windows
// hands out and the other tools take.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <charconv>
#include <fstream>
#include <string>
#include <vector>

#include "agentdesktop/apps/match.hpp"
#include "agentdesktop/args.hpp"
#include "agentdesktop/tool.hpp"
#include "agentdesktop/world.hpp"
#include "agentdesktop/x11/display.hpp"
#include "agentdesktop/x11/keys.hpp"
#include "agentdesktop/x11/png.hpp"

namespace qb::agentdesktop {

namespace {

namespace json = boost::json;
using x11::WindowInfo;

// How long a window manager gets to make a window active.
constexpr std::chrono::milliseconds kActivateWait{3000};

// The program name the kernel keeps for a process ("mousepad"), cut to 15 bytes by it.
std::string commOf(int pid) {
  if (pid <= 0) return {};
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string comm;
  std::getline(in, comm);
  return comm;
}

struct Window {
  WindowInfo info;
  std::string comm;

  std::string appName() const { return info.wmClass.empty() ? comm : info.wmClass; }
  bool belongsTo(std::string_view app) const {
    return appMatches(app, AppIdentity{info.wmClass, info.wmName, comm});
  }
};

std::expected<std::vector<Window>, Failure> listWindows(x11::Display& display) {
  auto infos = display.windows();
  if (!infos) return std::unexpected(std::move(infos.error()));
  std::vector<Window> out;
  out.reserve(infos->size());
  for (WindowInfo& info : *infos) {
    std::string comm = commOf(info.pid);
    out.push_back({std::move(info), std::move(comm)});
  }
  return out;
}

std::vector<const Window*> windowsOf(const std::vector<Window>& all, std::string_view app) {
  std::vector<const Window*> out;
  for (const Window& w : all) {
    if (app.empty() || w.belongsTo(app)) out.push_back(&w);
  }
  return out;
}

Failure appNotFound(std::string_view app) {
  return fail(kAppNotFound, "no open window belongs to an app named \"" + std::string(app) +
                                "\"; check the name with desktop_list_apps, or start it with "
                                "desktop_launch");
}

// "0x1a00003" (the form handed out) or a decimal X id.
std::optional<std::uint32_t> parseWindowId(std::string_view s) {
  int base = 10;
  if (s.starts_with("0x") || s.starts_with("0X")) {
    s.remove_prefix(2);
    base = 16;
  }
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size() || v == 0) return std::nullopt;
  return v;
}

json::object windowJson(const Window& w) {
  const x11::Bounds& b = w.info.bounds;
  return json::object{
      {"id", w.info.id},
      {"title", w.info.title},
      {"app_name", w.appName()},
      {"pid", w.info.pid},
      {"bounds", json::object{{"x", b.x}, {"y", b.y}, {"width", b.width}, {"height", b.height}}},
      {"is_focused", w.info.focused},
      {"visible", w.info.visible},
  };
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// What picks a window: an id, else a title part, else the app's first window (the focused one
// first when `preferFocused`, then visible ones).
struct Pick {
  std::string app;
  std::string windowId;
  std::string title;
  bool preferFocused = false;
};

std::expected<const Window*, Failure> pickWindow(const std::vector<Window>& all, const Pick& pick) {
  if (!pick.windowId.empty()) {
    const auto xid = parseWindowId(pick.windowId);
    if (!xid) {
      return std::unexpected(fail(kInvalidArgs, "window_id \"" + pick.windowId +
                                                    "\" is not a window id; use an id such as "
                                                    "0x1a00003 from desktop_list_windows"));
    }
    for (const Window& w : all) {
      if (w.info.xid != *xid) continue;
      if (!pick.app.empty() && !w.belongsTo(pick.app)) {
        return std::unexpected(fail(kWindowNotFound, "window " + pick.windowId +
                                                         " is not a window of " + pick.app +
                                                         "; use an id from desktop_list_windows "
                                                         "with that app"));
      }
      return &w;
    }
    return std::unexpected(fail(kWindowNotFound, "there is no window " + pick.windowId +
                                                     " (it may have closed); call "
                                                     "desktop_list_windows for current ids"));
  }
  const auto mine = windowsOf(all, pick.app);
  if (mine.empty()) return std::unexpected(appNotFound(pick.app));
  if (!pick.title.empty()) {
    const std::string part = lowerAscii(pick.title);
    const Window* hidden = nullptr;
    for (const Window* w : mine) {
      if (lowerAscii(w->info.title).find(part) == std::string::npos) continue;
      if (w->info.visible) return w;
      if (hidden == nullptr) hidden = w;
    }
    if (hidden != nullptr) return hidden;
    return std::unexpected(fail(kWindowNotFound, "no window of " + pick.app + " has \"" +
                                                     pick.title +
                                                     "\" in its title; see desktop_list_windows"));
  }
  if (pick.preferFocused) {
    for (const Window* w : mine) {
      if (w->info.focused && w->info.visible) return w;
    }
  }
  for (const Window* w : mine) {
    if (w->info.visible) return w;
  }
  return mine.front();
}

// Reads `app` and `window_id`; one of them has to name the window.
Pick readPick(Args& a) {
  Pick p;
  p.app = a.str("app");
  p.windowId = a.str("window_id");
  p.title = a.str("title");
  return p;
}

std::optional<Failure> needTarget(const Pick& p) {
  if (p.app.empty() && p.windowId.empty()) {
    return fail(kInvalidArgs, "name the app (app) or the window (window_id)");
  }
  return std::nullopt;
}

Outcome listWindowsTool(World& world, const json::object& args) {
  Args a(args);
  const std::string app = a.str("app");
  if (auto f = a.failure()) return std::unexpected(std::move(*f));
  auto display = world.display();
  if (!display) return std::unexpected(std::move(display.error()));
  auto all = listWindows(**display);
  if (!all) return std::unexpected(std::move(all.error()));
  const auto mine = windowsOf(*all, app);
  if (!app.empty() && mine.empty()) return std::unexpected(appNotFound(app));
  json::array windows;
  for (const Window* w : mine) windows.push_back(windowJson(*w));
  return Answer{json::object{{"windows", std::move(windows)}}, {}};
}

// Makes the picked window active and confirms it; the window as it was found.
std::expected<Window, Failure> focusPicked(World& world, const Pick& pick) {
  auto display = world.display();
  if (!display) return std::unexpected(std::move(display.error()));
  auto all = listWindows(**display);
  if (!all) return std::unexpected(std::move(all.error()));
  auto picked = pickWindow(*all, pick);
  if (!picked) return std::unexpected(std::move(picked.error()));
  Window w = **picked;
  if (auto done = (*display)->activate(w.info.xid, kActivateWait); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return w;
}

Outcome focusWindowTool(World& world, const json::object& args) {
  Args a(args);
  const Pick pick = readPick(a);
  if (auto f = a.failure()) return std::unexpected(std::move(*f));
  if (auto f = needTarget(pick)) return std::unexpected(std::move(*f));
  auto w = focusPicked(world, pick);
  if (!w) return std::unexpected(std::move(w.error()));
  return Answer{json::object{{"window_id", w->info.id},
                             {"title", w->info.title},
                             {"app_name", w->appName()},
                             {"focused", true}},
                {}};
}

Outcome pressTool(World& world, const json::object& args) {
  Args a(args);
  Pick pick = readPick(a);
  pick.title.clear();
  // Keys meant for an app go to the window of it the person was last in.
  pick.preferFocused = true;
  const std::string combo = a.str("combo");
  if (auto f = a.failure()) return std::unexpected(std::move(*f));
  if (pick.app.empty()) {
    return std::unexpected(fail(kInvalidArgs, "desktop_press needs the app the keys go to (app)"));
  }
  // A combination with an unknown key is refused before any window is touched.
  if (auto parsed = x11::parseCombos(combo); !parsed) {
    return std::unexpected(std::move(parsed.error()));
  }
  auto w = focusPicked(world, pick);
  if (!w) return std::unexpected(std::move(w.error()));
  auto display = world.display();
  if (!display) return std::unexpected(std::move(display.error()));
  // Keys go to whatever has the focus: check it is still the window just activated.
  const auto active = (*display)->activeWindow();
  if (!active) return std::unexpected(active.error());
  if (*active != w->info.xid) {
    Failure f = fail(kActionFailed, "window " + w->info.id + " of " + pick.app +
                                        " lost the focus before the keys were sent; nothing "
                                        "was sent. Try again");
    f.cause = "exact_window_focus_unconfirmed";
    return std::unexpected(std::move(f));
  }
  if (auto sent = (*display)->pressKeys(combo); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  return Answer{
      json::object{{"app", pick.app}, {"window_id", w->info.id}, {"combo", combo}, {"sent", true}},
      {}};
}

Outcome screenshotTool(World& world, const json::object& args) {
  Args a(args);
  Pick pick = readPick(a);
  pick.title.clear();
  pick.preferFocused = true;
  if (auto f = a.failure()) return std::unexpected(std::move(*f));
  auto display = world.display();
  if (!display) return std::unexpected(std::move(display.error()));
  json::object data;
  std::optional<x11::Bounds> area;
  if (!pick.app.empty() || !pick.windowId.empty()) {
    auto all = listWindows(**display);
    if (!all) return std::unexpected(std::move(all.error()));
    auto picked = pickWindow(*all, pick);
    if (!picked) return std::unexpected(std::move(picked.error()));
    const Window& w = **picked;
    if (!w.info.visible) {
      return std::unexpected(fail(kActionFailed, "window " + w.info.id +
                                                     " is not on screen (minimised or unmapped); "
                                                     "bring it up with desktop_focus_window "
                                                     "first"));
    }
    area = w.info.bounds;
    data["window_id"] = w.info.id;
    data["app"] = w.appName();
  }
  auto image = (*display)->capture(area);
  if (!image) return std::unexpected(std::move(image.error()));
  auto size = x11::pngSize(image->bytes);
  data["width"] = size.first;
  data["height"] = size.second;
  return Answer{std::move(data), {std::move(*image)}};
}

constexpr std::string_view kListSchema = R"json({"type":"object","properties":{
"app":{"type":"string","description":"only this app's windows (shown name, desktop id or program)"},
"timeout_ms":{"type":"number"}}})json";

constexpr std::string_view kFocusSchema = R"({"type":"object","properties":{
"app":{"type":"string","description":"the app whose window to bring to the front"},
"title":{"type":"string","description":"part of the window title, when the app has several"},
"window_id":{"type":"string","description":"a window id from desktop_list_windows"}}})";

constexpr std::string_view kPressSchema = R"({"type":"object","properties":{
"app":{"type":"string","description":"the app the keys go to; its window is brought to the front first"},
"combo":{"type":"string","description":"key combinations separated by spaces, such as \"ctrl+s\", \"ctrl+shift+Tab\", \"Return\""},
"window_id":{"type":"string","description":"a window id from desktop_list_windows"}},
"required":["app","combo"]})";

constexpr std::string_view kScreenshotSchema = R"({"type":"object","properties":{
"app":{"type":"string","description":"capture this app's focused or first visible window"},
"window_id":{"type":"string","description":"capture this window"}}})";

constexpr ToolDef kWindowTools[] = {
    {"desktop_list_windows",
     "Lists the top-level windows (id, title, app_name, pid, bounds, is_focused, visible), "
     "optionally of one app.",
     kListSchema, listWindowsTool},
    {"desktop_focus_window",
     "Brings a window of an app to the front and confirms it became the active window.",
     kFocusSchema, focusWindowTool},
    {"desktop_press", "Brings the app's window to the front, then presses key combinations in it.",
     kPressSchema, pressTool},
    {"desktop_screenshot",
     "A PNG of an app's window, or of the whole screen when no app or window is given.",
     kScreenshotSchema, screenshotTool},
};

}  // namespace

std::span<const ToolDef> windowTools() { return kWindowTools; }

}  // namespace qb::agentdesktop
