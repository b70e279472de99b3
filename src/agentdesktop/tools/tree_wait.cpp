// desktop_wait: waits for something to show in an app, event-driven. Accessibility events wake
// the wait for a fresh look; a look every 250 ms covers toolkits that stay silent.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agentdesktop/a11y/bus.hpp"
#include "agentdesktop/a11y/refs.hpp"
#include "agentdesktop/a11y/roles.hpp"
#include "agentdesktop/a11y/tree.hpp"
#include "agentdesktop/a11y/view.hpp"
#include "agentdesktop/a11y/wait.hpp"
#include "agentdesktop/args.hpp"
#include "agentdesktop/tool.hpp"
#include "agentdesktop/world.hpp"
#include "agentdesktop/x11/display.hpp"

namespace qb::agentdesktop {

namespace json = boost::json;
using a11y::Clock;

namespace {

constexpr auto kLookEvery = std::chrono::milliseconds(250);
constexpr std::int64_t kDefaultTimeoutMs = 10000;
constexpr std::size_t kShownMatches = 10;

std::unexpected<Failure> failed(Failure f) { return std::unexpected(std::move(f)); }

// A look at the app: met (with what to answer), not yet, or a failure that ends the wait.
using Look = std::expected<std::optional<json::object>, Failure>;

// A `menu` / `menu_closed` argument: true, or the name of the menu.
struct MenuArg {
  bool given = false;
  std::string name;
};

MenuArg menuArg(Args& args, std::string_view key) {
  MenuArg m;
  const json::value* v = args.raw(key);
  if (v == nullptr) return m;
  if (v->is_bool()) {
    m.given = v->get_bool();
  } else if (v->is_string()) {
    m.given = true;
    m.name = args.str(key);
  } else {
    args.complain(std::string(key) + " must be true or a menu's name");
  }
  return m;
}

int countWindows(const a11y::Tree& t, std::string_view title) {
  int n = 0;
  for (int w : t.nodes[0].children) {
    const a11y::Node& node = t.nodes[static_cast<std::size_t>(w)];
    if (node.has(ATSPI_STATE_DEFUNCT) || !node.has(ATSPI_STATE_SHOWING)) continue;
    if (title.empty() || a11y::textMatches(node.name, title, false)) ++n;
  }
  return n;
}

std::vector<int> holdingText(const a11y::Tree& t, int root, std::string_view text) {
  std::vector<int> out;
  std::vector<int> stack{root};
  while (!stack.empty()) {
    const int i = stack.back();
    stack.pop_back();
    const a11y::Node& n = t.nodes[static_cast<std::size_t>(i)];
    if (n.has(ATSPI_STATE_DEFUNCT)) continue;
    for (auto it = n.children.rbegin(); it != n.children.rend(); ++it) stack.push_back(*it);
    if (i == 0) continue;
    if (a11y::textMatches(n.name, text, false) ||
        a11y::textMatches(a11y::valueText(n), text, false))
      out.push_back(i);
  }
  return out;
}

}  // namespace

Outcome waitTool(World& world, const json::object& input) {
  Args args(input);
  const bool hasMs = args.has("ms");
  const std::int64_t ms = args.integer("ms", 0);
  const std::string appQuery = args.str("app");
  const std::string text = args.str("text");
  const std::string window = args.str("window");
  const std::string element = args.str("element");
  std::string predicate = args.str("predicate");
  const std::string value = args.str("value");
  const MenuArg menu = menuArg(args, "menu");
  const MenuArg menuClosed = menuArg(args, "menu_closed");
  const bool hasCount = args.has("count");
  const std::int64_t count = args.integer("count", 0);
  const std::string event = args.str("event");
  const std::string windowId = args.str("window_id");
  const std::string action = args.str("action");
  const std::int64_t timeoutMs = args.integer("timeout", kDefaultTimeoutMs);
  if (auto f = args.failure()) return failed(std::move(*f));

  const auto start = Clock::now();
  auto waited = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  };
  const bool onApp = !text.empty() || !window.empty() || menu.given || menuClosed.given ||
                     hasCount || !event.empty() || !windowId.empty();
  if (!action.empty() && action != "ms" && action != "text" && action != "window" &&
      action != "element" && action != "menu" && action != "menu_closed" && action != "count" &&
      action != "event")
    return failed(fail(kInvalidArgs,
                       "action must be one of ms, text, window, element, menu, "
                       "menu_closed, count, event"));
  if (!onApp && element.empty()) {
    if (!hasMs)
      return failed(fail(kInvalidArgs,
                         "say what to wait for: ms, text, window, element (with "
                         "predicate or value), menu, menu_closed, count or event"));
    a11y::waitUntil(start + std::chrono::milliseconds(ms));
    return Answer{json::object{{"waited_ms", waited()}}, {}};
  }

  auto bus = world.bus();
  if (!bus) return failed(std::move(bus.error()));
  a11y::AppInfo app;
  std::optional<Refs::Target> ref;
  if (!element.empty()) {
    auto t = world.refs().target(**bus, element);
    if (!t) return failed(std::move(t.error()));
    ref = *t;
    app.name = t->app;
    app.busName = t->busName;
    app.pid = t->pid;
    if (predicate.empty() && value.empty()) predicate = "visible";
    if (!predicate.empty() && predicate != "gone" && predicate != "exists" &&
        !a11y::stateHolds(a11y::Node{}, predicate))
      return failed(fail(kInvalidArgs, "unknown predicate \"" + predicate +
                                           "\"; predicates are gone, exists, " +
                                           a11y::knownStates()));
  } else {
    if (appQuery.empty())
      return failed(fail(kInvalidArgs, "desktop_wait needs the target app (app)"));
    auto found = (*bus)->findApp(appQuery);
    if (!found) return failed(std::move(found.error()));
    app = std::move(*found);
  }
  DBusConnection* conn = (*bus)->connection();

  std::vector<std::string> events;
  std::function<Look()> look;
  std::string what;
  if (ref) {
    what = "element " + element + (value.empty() ? " to be " + predicate : " to hold " + value);
    events = {"object:state-changed", "object:property-change", "object:text-changed",
              "object:children-changed"};
    look = [&]() -> Look {
      auto n = a11y::fetchNode(conn, app, ref->path, a11y::FetchOptions{});
      if (!n) {
        if (n.error().code == kElementGone && predicate == "gone")
          return json::object{{"ref_id", element}, {"app", app.name}, {"predicate", predicate}};
        return failed(std::move(n.error()));
      }
      bool met = true;
      if (predicate == "gone") met = false;
      if (!predicate.empty() && predicate != "gone" && predicate != "exists")
        met = *a11y::stateHolds(*n, predicate);
      if (!value.empty())
        met = met && (a11y::textMatches(a11y::valueText(*n), value, false) ||
                      a11y::textMatches(n->name, value, false));
      if (!met) return std::nullopt;
      json::object o{{"ref_id", element}, {"app", app.name}};
      if (!predicate.empty()) o["predicate"] = predicate;
      if (!value.empty()) o["value"] = a11y::valueText(*n);
      return o;
    };
  } else if (!event.empty()) {
    what = "the event " + event + " from " + app.name;
    events = {event};
    look = [] { return Look(std::nullopt); };
  } else {
    events = {"object:children-changed", "object:property-change:accessible-name",
              "object:state-changed:showing", "window:create", "window:destroy"};
    if (!text.empty()) events.emplace_back("object:text-changed");
    if (!text.empty())
      what = "the text \"" + text + "\" in " + app.name;
    else if (!window.empty())
      what = "a window titled \"" + window + "\" in " + app.name;
    else if (menu.given)
      what = "a menu to open in " + app.name;
    else if (menuClosed.given)
      what = "the menus of " + app.name + " to close";
    else
      what = std::to_string(count) + " windows of " + app.name;
    if (hasCount) what += " (" + std::to_string(count) + " of them)";
    look = [&]() -> Look {
      a11y::FetchOptions fetch;
      fetch.texts = !text.empty();
      fetch.values = !text.empty();
      auto tree = a11y::fetchTree(conn, app, fetch);
      if (!tree) return failed(std::move(tree.error()));
      json::object o{{"app", app.name}};
      if (!text.empty()) {
        int root = 0;
        if (!windowId.empty()) {
          // Only the window asked about; a window not open yet simply does not hold the text.
          auto display = world.display();
          if (!display) return failed(std::move(display.error()));
          auto windows = (*display)->windows();
          if (!windows) return failed(std::move(windows.error()));
          root = -1;
          for (const auto& w : *windows)
            if (w.id == windowId) root = a11y::windowTitled(*tree, w.title);
          if (root < 0) return std::nullopt;
        }
        const std::vector<int> hits = holdingText(*tree, root, text);
        const bool met = hasCount ? static_cast<std::int64_t>(hits.size()) == count : !hits.empty();
        if (!met) return std::nullopt;
        o["text"] = text;
        o["count"] = hits.size();
        if (!hits.empty()) {
          o["snapshot_id"] = world.refs().begin(app.name, app.busName, app.pid);
          json::array matches;
          for (std::size_t k = 0; k < hits.size() && k < kShownMatches; ++k) {
            const a11y::Node& n = tree->nodes[static_cast<std::size_t>(hits[k])];
            json::object m{{"ref_id", world.refs().mint(n.path)}};
            for (auto& [key, v] : a11y::describe(n, false, 500)) m[key] = v;
            matches.push_back(std::move(m));
          }
          o["matches"] = std::move(matches);
        }
        return o;
      }
      if (menu.given || menuClosed.given) {
        auto open = a11y::surfaceOf(*tree, "menu");
        bool isOpen = open.has_value();
        const std::string& wanted = menu.given ? menu.name : menuClosed.name;
        if (isOpen && !wanted.empty()) {
          const a11y::Node& m = tree->nodes[static_cast<std::size_t>(*open)];
          isOpen = a11y::textMatches(m.name, wanted, false);
          if (!isOpen && m.parent >= 0)
            isOpen = a11y::textMatches(tree->nodes[static_cast<std::size_t>(m.parent)].name, wanted,
                                       false);
        }
        if (menu.given != isOpen) return std::nullopt;
        o[menu.given ? "menu" : "menu_closed"] = true;
        return o;
      }
      const int n = countWindows(*tree, window);
      if (hasCount ? n != count : n == 0) return std::nullopt;
      if (!window.empty()) o["window"] = window;
      o["count"] = n;
      return o;
    };
  }

  const auto deadline = start + std::chrono::milliseconds(timeoutMs);
  a11y::EventWatch watch(events, app.busName);
  while (true) {
    if (!event.empty() && watch.seen() > 0) {
      return Answer{json::object{{"app", app.name}, {"event", event}, {"waited_ms", waited()}}, {}};
    }
    if (event.empty()) {
      Look l = look();
      if (!l) return failed(std::move(l.error()));
      if (*l) {
        (**l)["waited_ms"] = waited();
        return Answer{std::move(**l), {}};
      }
    }
    if (Clock::now() >= deadline) break;
    watch.waitUntil(std::min(deadline, Clock::now() + kLookEvery));
  }
  return failed(fail(kTimeout, "waited " + std::to_string(timeoutMs) + " ms for " + what +
                                   " and it did not happen; look at a desktop_snapshot, or wait "
                                   "longer with timeout"));
}

}  // namespace qb::agentdesktop
