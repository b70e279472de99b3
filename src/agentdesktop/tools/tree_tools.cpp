// Reading the desktop through the accessibility bus: snapshots of an app, finding elements,
// reading one element, and waiting for something to happen.
#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "agentdesktop/a11y/bus.hpp"
#include "agentdesktop/a11y/dbus.hpp"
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
using a11y::AppInfo;
using a11y::Tree;

namespace {

// Default number of matches desktop_find returns when no limit is given; "total" still counts all
// of them.
constexpr std::size_t kMatchLimit = 50;
// Text cap for desktop_get; describe and fetchNode get this limit instead of their shorter
// defaults.
constexpr std::size_t kFullTextChars = 100000;

// Wraps a Failure for functions returning std::expected<T, Failure> for any T.
std::unexpected<Failure> failed(Failure f) { return std::unexpected(std::move(f)); }

// The app a call names, found on the bus.
struct AppOnBus {
  a11y::Bus* bus = nullptr;
  AppInfo app;
};

// The bus is reached before the empty-name check, so a bus failure is reported ahead of a missing
// app; a findApp failure passes through unchanged.
std::expected<AppOnBus, Failure> appNamed(World& world, const std::string& query) {
  auto bus = world.bus();
  if (!bus) return failed(std::move(bus.error()));
  if (query.empty()) return failed(fail(kInvalidArgs, "app is required: name the app to read"));
  auto app = (*bus)->findApp(query);
  if (!app) return failed(std::move(app.error()));
  return AppOnBus{*bus, std::move(*app)};
}

// Only name, busName and pid are copied from the ref target; the other AppInfo members keep their
// defaults.
AppInfo appOfTarget(const Refs::Target& t) {
  AppInfo app;
  app.name = t.app;
  app.busName = t.busName;
  app.pid = t.pid;
  return app;
}

// Takes hex with or without a 0x prefix: "0x1a00003" and "1a00003" both give 27262979. Empty
// digits (such as a bare "0x"), trailing non-hex characters as in "12g", zero, and values above 32
// bits all fail with the same message.
std::expected<std::uint32_t, Failure> parseWindowId(const std::string& id) {
  const std::string_view hex =
      (id.starts_with("0x") || id.starts_with("0X")) ? std::string_view(id).substr(2) : id;
  char* end = nullptr;
  const std::string digits(hex);
  const unsigned long xid = std::strtoul(digits.c_str(), &end, 16);
  if (digits.empty() || end == nullptr || *end != '\0' || xid == 0 || xid > 0xffffffffUL)
    return failed(fail(kInvalidArgs,
                       "window_id must be a window id such as \"0x1a00003\" from "
                       "desktop_list_windows"));
  return static_cast<std::uint32_t>(xid);
}

// The part of an app a call asks about: the whole app, a ref's subtree, one window or a surface.
struct Scope {
  AppOnBus where;
  Tree tree;
  // Index into tree.nodes where the view or search starts; 0 when nothing narrows the scope.
  int root = 0;
  // Tells the caller that root, window_id or surface chose the start, so render can mark the view
  // as rooted.
  bool rootGiven = false;
};

// Precedence: root beats app for picking the app, window_id is used only without root, and surface
// is applied last, replacing any root chosen before it.
std::expected<Scope, Failure> scopeFor(World& world, Args& args, a11y::FetchOptions fetch) {
  const std::string appQuery = args.str("app");
  const std::string rootRef = args.str("root");
  const std::string surface = args.str("surface");
  const std::string windowId = args.str("window_id");
  if (auto f = args.failure()) return failed(std::move(*f));

  Scope s;
  std::string rootPath;
  if (!rootRef.empty()) {
    auto bus = world.bus();
    if (!bus) return failed(std::move(bus.error()));
    auto t = world.refs().target(**bus, rootRef);
    if (!t) return failed(std::move(t.error()));
    s.where = AppOnBus{*bus, appOfTarget(*t)};
    // With both root and app given, the names must point at the same bus name; if app itself
    // cannot be found this check is skipped and the ref's app is used.
    if (!appQuery.empty()) {
      auto named = (*bus)->findApp(appQuery);
      if (named && named->busName != t->busName)
        return failed(fail(kInvalidArgs, "root " + rootRef + " is an element of " + t->app +
                                             ", not of " + appQuery));
    }
    rootPath = t->path;
  } else {
    auto where = appNamed(world, appQuery);
    if (!where) return failed(std::move(where.error()));
    s.where = std::move(*where);
  }
  // The whole app tree is fetched once; root, window and surface only choose an index into it
  // afterwards.
  auto tree = a11y::fetchTree(s.where.bus->connection(), s.where.app, fetch);
  if (!tree) return failed(std::move(tree.error()));
  s.tree = std::move(*tree);

  if (!rootPath.empty()) {
    s.root = s.tree.find(rootPath);
    // A path missing from the fresh tree or a node in the defunct state both count as gone, and
    // the caller is told to take a new snapshot.
    if (s.root < 0 || s.tree.nodes[static_cast<std::size_t>(s.root)].has(ATSPI_STATE_DEFUNCT))
      return failed(fail(kElementGone, "the element " + rootRef + " is no longer in " +
                                           s.where.app.name + "; take a new desktop_snapshot"));
    s.rootGiven = true;
  } else if (!windowId.empty()) {
    auto xid = parseWindowId(windowId);
    if (!xid) return failed(std::move(xid.error()));
    auto display = world.display();
    if (!display) return failed(std::move(display.error()));
    auto windows = (*display)->windows();
    if (!windows) return failed(std::move(windows.error()));
    const auto w = std::find_if(windows->begin(), windows->end(),
                                [&](const x11::WindowInfo& info) { return info.xid == *xid; });
    if (w == windows->end())
      return failed(fail(kWindowNotFound, "no window " + windowId +
                                              " is open; list the windows again with "
                                              "desktop_list_windows"));
    // The pid check runs only when both pids are known (above 0); if either is unknown the window
    // is accepted and matched by title alone.
    if (w->pid > 0 && s.where.app.pid > 0 && w->pid != s.where.app.pid)
      return failed(fail(kWindowNotFound, "window " + windowId + " does not belong to " +
                                              s.where.app.name +
                                              "; list its windows with "
                                              "desktop_list_windows"));
    // The X window is tied to the accessibility tree through its title; a negative result means no
    // accessible window carried that title.
    s.root = a11y::windowTitled(s.tree, w->title);
    if (s.root < 0)
      return failed(fail(kWindowNotFound, "window " + windowId + " (\"" + w->title +
                                              "\") is not among " + s.where.app.name +
                                              "'s accessible windows"));
    s.rootGiven = true;
  }
  // The surface is looked up across the whole fetched tree rather than under a root chosen above,
  // and its index replaces that root.
  if (!surface.empty()) {
    auto at = a11y::surfaceOf(s.tree, surface);
    if (!at) return failed(std::move(at.error()));
    s.root = *at;
    s.rootGiven = true;
  }
  return s;
}

// Flags set the view options; max_depth is set only when given, so ViewOptions keeps its own
// default otherwise. Bounds are fetched only when include_bounds asks for them.
Outcome snapshot(World& world, const json::object& input) {
  Args args(input);
  a11y::ViewOptions view;
  view.compact = args.flag("compact", true);
  view.interactiveOnly = args.flag("interactive_only", false);
  view.bounds = args.flag("include_bounds", false);
  view.skeleton = args.flag("skeleton", false);
  if (args.has("max_depth")) view.maxDepth = static_cast<int>(args.integer("max_depth", 0));
  if (auto f = args.failure()) return failed(std::move(*f));
  a11y::FetchOptions fetch;
  fetch.bounds = view.bounds;
  auto scope = scopeFor(world, args, fetch);
  if (!scope) return failed(std::move(scope.error()));
  view.rootGiven = scope->rootGiven;

  // begin() opens a new snapshot before render, which is handed the refs table to mint into, so
  // the refs in the tree belong to the id returned here.
  const std::string id =
      world.refs().begin(scope->where.app.name, scope->where.app.busName, scope->where.app.pid);
  a11y::View v = a11y::render(scope->tree, scope->root, view, world.refs());
  json::object data;
  data["snapshot_id"] = id;
  data["app"] = scope->where.app.name;
  data["complete"] = v.complete;
  data["truncated"] = v.truncated;
  data["node_count"] = v.nodes;
  data["tree"] = std::move(v.tree);
  return Answer{std::move(data), {}};
}

// AccessibleId of the given nodes, which toolkits set from the program's own widget names.
std::vector<std::string> nativeIds(DBusConnection* conn, const Tree& tree,
                                   const std::vector<int>& which) {
  // All property reads go into one batch; replies are read back in order, and a failed reply
  // leaves an empty string, so out[k] always lines up with which[k].
  a11y::dbus::Batch batch(conn);
  for (int i : which)
    batch.add(a11y::dbus::getProperty(tree.app.busName,
                                      tree.nodes[static_cast<std::size_t>(i)].path,
                                      a11y::dbus::kAccessible, "AccessibleId"));
  std::vector<std::string> out;
  for (const a11y::dbus::Reply& r : batch.collect()) {
    std::string id;
    if (r.ok()) {
      DBusMessageIter it;
      dbus_message_iter_init(r.message.get(), &it);
      DBusMessageIter v = a11y::dbus::unwrapVariant(&it);
      id = a11y::dbus::readString(&v);
    }
    out.push_back(std::move(id));
  }
  return out;
}

// Splits on commas and drops every space: "checked, focused" gives ["checked","focused"], and
// "a,,b" gives ["a","b"]. The loop runs while at <= size, so the word after the last comma is kept
// and an empty string adds nothing. A non-string array item or a value that is neither string nor
// array records a complaint and gives an empty list.
std::vector<std::string> statesArg(Args& args, const json::value* raw) {
  std::vector<std::string> out;
  if (raw == nullptr) return out;
  auto add = [&](std::string_view s) {
    std::size_t at = 0;
    while (at <= s.size()) {
      const std::size_t comma = std::min(s.find(',', at), s.size());
      std::string word(s.substr(at, comma - at));
      std::erase(word, ' ');
      if (!word.empty()) out.push_back(word);
      at = comma + 1;
    }
  };
  if (raw->is_string()) {
    add(raw->get_string());
  } else if (raw->is_array()) {
    for (const json::value& v : raw->get_array()) {
      if (!v.is_string()) {
        args.complain("states must be a list of state names");
        return {};
      }
      add(v.get_string());
    }
  } else {
    args.complain("states must be a list of state names");
  }
  return out;
}

Outcome find(World& world, const json::object& input) {
  Args args(input);
  a11y::Query q;
  q.role = args.str("role");
  q.name = args.str("name");
  q.text = args.str("text");
  q.value = args.str("value");
  q.description = args.str("description");
  q.nativeId = args.str("native_id");
  q.exact = args.flag("exact", false);
  q.states = statesArg(args, args.raw("states"));
  const bool countOnly = args.flag("count", false);
  const bool first = args.flag("first", false);
  const bool last = args.flag("last", false);
  const bool hasNth = args.has("nth");
  // nth is read even when absent, but it is used only when hasNth is true.
  const auto nth = static_cast<std::size_t>(args.integer("nth", 0));
  const auto limit = static_cast<std::size_t>(args.integer("limit", kMatchLimit, 1));
  if (auto f = args.failure()) return failed(std::move(*f));
  // State names are checked against a blank node: stateHolds gives no value for a name it does not
  // know, whatever the node, so an unknown name fails before the bus is reached.
  for (const std::string& s : q.states)
    if (!a11y::stateHolds(a11y::Node{}, s))
      return failed(
          fail(kInvalidArgs, "unknown state \"" + s + "\"; states are " + a11y::knownStates()));
  auto scope = scopeFor(world, args, a11y::FetchOptions{});
  if (!scope) return failed(std::move(scope.error()));
  std::vector<int> found = a11y::findAll(scope->tree, scope->root, q);
  // native_id is matched after findAll, with one batched D-Bus read over all hits, because it is
  // not part of the fetched tree; the third argument to textMatches is true.
  if (!q.nativeId.empty()) {
    const std::vector<std::string> ids =
        nativeIds(scope->where.bus->connection(), scope->tree, found);
    std::vector<int> kept;
    for (std::size_t k = 0; k < found.size(); ++k)
      if (a11y::textMatches(ids[k], q.nativeId, true)) kept.push_back(found[k]);
    found = std::move(kept);
  }
  const std::string& app = scope->where.app.name;
  // count answers before the empty check, so zero matches is a result here rather than a failure.
  if (countOnly) return Answer{json::object{{"app", app}, {"count", found.size()}}, {}};
  if (found.empty())
    return failed(fail(kNotFound, "nothing in " + app +
                                      " matched; loosen the query or look at a desktop_snapshot"));
  std::vector<int> picked;
  // Only one selector applies, in the order nth, first, last, then limit. For example, with 7
  // matches nth 7 fails with "7 elements matched, so nth 7 (counting from 0) is past them".
  if (hasNth) {
    if (nth >= found.size())
      return failed(fail(kNotFound, std::to_string(found.size()) + " elements matched, so nth " +
                                        std::to_string(nth) + " (counting from 0) is past them"));
    picked.push_back(found[nth]);
  } else if (first) {
    picked.push_back(found.front());
  } else if (last) {
    picked.push_back(found.back());
  } else {
    // limit only shortens the list of matches; "total" below still reports every match found.
    picked.assign(found.begin(),
                  found.begin() + static_cast<std::ptrdiff_t>(std::min(limit, found.size())));
  }
  // A new snapshot id is opened here, and every match below is given a ref minted under it.
  const std::string id = world.refs().begin(app, scope->where.app.busName, scope->where.app.pid);
  json::array matches;
  for (int i : picked) {
    const a11y::Node& n = scope->tree.nodes[static_cast<std::size_t>(i)];
    json::object m;
    m["ref_id"] = world.refs().mint(n.path);
    for (auto& [k, v] : a11y::describe(n, false, 500)) m[k] = v;
    // The window's name is added only when the match has a window above it; a match that is itself
    // the window gets none.
    if (const int w = a11y::windowOf(scope->tree, i); w >= 0 && w != i)
      m["window"] = scope->tree.nodes[static_cast<std::size_t>(w)].name;
    matches.push_back(std::move(m));
  }
  json::object data;
  data["snapshot_id"] = id;
  data["app"] = app;
  data["total"] = found.size();
  data["matches"] = std::move(matches);
  return Answer{std::move(data), {}};
}

// The element a ref names, read now.
struct Element {
  a11y::Bus* bus = nullptr;
  Refs::Target target;
  a11y::Node node;
};

// An empty ref fails before the bus is reached; the target gives the bus name and path, and
// fetchNode reads only that one node live.
std::expected<Element, Failure> elementOf(World& world, const std::string& ref,
                                          const a11y::FetchOptions& fetch) {
  if (ref.empty())
    return failed(fail(kInvalidArgs, "ref_id is required: a ref from desktop_snapshot"));
  auto bus = world.bus();
  if (!bus) return failed(std::move(bus.error()));
  auto t = world.refs().target(**bus, ref);
  if (!t) return failed(std::move(t.error()));
  auto node = a11y::fetchNode((*bus)->connection(), appOfTarget(*t), t->path, fetch);
  if (!node) return failed(std::move(node.error()));
  return Element{*bus, std::move(*t), std::move(*node)};
}

// Elements without the Action interface, or a failed GetActions call, give an empty array. Each
// struct in the reply's array gives its first string as an action name.
json::array actionNames(DBusConnection* conn, const Element& e) {
  json::array out;
  if (!e.node.offers(a11y::kIfaceAction)) return out;
  a11y::dbus::Reply r =
      a11y::dbus::call(conn, a11y::dbus::methodCall(e.target.busName, e.target.path,
                                                    "org.a11y.atspi.Action", "GetActions"));
  if (!r.ok()) return out;
  DBusMessageIter it;
  DBusMessageIter arr;
  dbus_message_iter_init(r.message.get(), &it);
  dbus_message_iter_recurse(&it, &arr);
  while (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_STRUCT) {
    DBusMessageIter s;
    dbus_message_iter_recurse(&arr, &s);
    out.emplace_back(a11y::dbus::readString(&s));
    dbus_message_iter_next(&arr);
  }
  return out;
}

// Every value of the GetAttributes dictionary is read as a string under its key; a failed call
// gives an empty object.
json::object attributes(DBusConnection* conn, const Element& e) {
  json::object out;
  a11y::dbus::Reply r =
      a11y::dbus::call(conn, a11y::dbus::methodCall(e.target.busName, e.target.path,
                                                    a11y::dbus::kAccessible, "GetAttributes"));
  if (!r.ok()) return out;
  DBusMessageIter it;
  dbus_message_iter_init(r.message.get(), &it);
  a11y::dbus::eachEntry(&it, [&out](const std::string& key, DBusMessageIter* v) {
    out[key] = a11y::dbus::readString(v);
  });
  return out;
}

// The property names desktop_get accepts, repeated in its error message for an unknown name.
constexpr std::string_view kProperties =
    "name, role, value, text, description, states, bounds, actions, children_count, "
    "attributes, native_id";

Outcome get(World& world, const json::object& input) {
  Args args(input);
  const std::string ref = args.str("ref_id");
  const std::string property = args.str("property");
  if (auto f = args.failure()) return failed(std::move(*f));
  // Bounds are always fetched and text is read up to kFullTextChars, so a full read can report
  // every property.
  a11y::FetchOptions fetch;
  fetch.bounds = true;
  fetch.maxTextChars = kFullTextChars;
  auto e = elementOf(world, ref, fetch);
  if (!e) return failed(std::move(e.error()));
  const a11y::Node& n = e->node;
  DBusConnection* conn = e->bus->connection();
  json::object all = a11y::describe(n, true, kFullTextChars);
  // The raw text is added only when describe produced neither value nor text, so it is not
  // repeated.
  if (n.text && !all.contains("value") && !all.contains("text")) all["text"] = *n.text;
  // states is always present, as an empty array when none hold.
  if (!all.contains("states")) all["states"] = json::array{};
  all["children_count"] = n.childCount;
  all["actions"] = actionNames(conn, *e);

  json::object data;
  data["ref_id"] = ref;
  data["app"] = e->target.app;
  if (property.empty()) {
    // Attributes cost an extra D-Bus call, so they are read only for a full read or when
    // "attributes" is asked for.
    all["attributes"] = attributes(conn, *e);
    for (auto& [k, v] : all) data[k] = v;
    return Answer{std::move(data), {}};
  }
  data["property"] = property;
  if (property == "attributes") {
    data["value"] = attributes(conn, *e);
  } else if (property == "native_id") {
    // A one-node Tree with the target's path lets nativeIds be reused; its index 0 is that node.
    Tree one;
    one.app = appOfTarget(e->target);
    a11y::Node copy = n;
    copy.path = e->target.path;
    one.nodes.push_back(std::move(copy));
    data["value"] = nativeIds(conn, one, {0}).front();
  } else if (property == "text") {
    data["value"] = n.text.value_or(std::string());
  } else if (property == "value") {
    // A missing value is answered as null rather than left out.
    data["value"] = all.contains("value") ? all["value"] : json::value(nullptr);
  } else if (property == "name" || property == "role" || property == "description" ||
             property == "states" || property == "bounds" || property == "actions" ||
             property == "children_count") {
    const json::value* v = all.if_contains(property);
    // An absent description becomes an empty string; any other absent property becomes null.
    data["value"] = v != nullptr ? *v : json::value(property == "description" ? "" : nullptr);
  } else {
    return failed(fail(kInvalidArgs, "unknown property \"" + property + "\"; properties are " +
                                         std::string(kProperties)));
  }
  return Answer{std::move(data), {}};
}

Outcome is(World& world, const json::object& input) {
  Args args(input);
  const std::string ref = args.str("ref_id");
  const std::string property = args.str("property");
  if (auto f = args.failure()) return failed(std::move(*f));
  if (property.empty())
    return failed(fail(kInvalidArgs, "property is required: one of " + a11y::knownStates()));
  // The name is checked against a blank node, as in desktop_find, before the bus is reached.
  if (!a11y::stateHolds(a11y::Node{}, property))
    return failed(fail(kInvalidArgs, "unknown property \"" + property + "\"; desktop_is knows " +
                                         a11y::knownStates()));
  // Only states are needed, so texts and values are not fetched.
  a11y::FetchOptions fetch;
  fetch.texts = false;
  fetch.values = false;
  auto e = elementOf(world, ref, fetch);
  if (!e) return failed(std::move(e.error()));
  json::object data;
  data["ref_id"] = ref;
  data["app"] = e->target.app;
  data["property"] = property;
  // The name passed the check above, so stateHolds gives a value here to dereference.
  data["result"] = *a11y::stateHolds(e->node, property);
  return Answer{std::move(data), {}};
}

}  // namespace

Outcome waitTool(World& world, const json::object& input);  // tree_wait.cpp

namespace {

// Each schema is JSON text sent to clients as given; snapshot and find both require app.
constexpr std::string_view kSnapshotSchema = R"J({"type":"object","properties":{
"app":{"type":"string","description":"the app: its shown name, desktop entry id or program name"},
"window_id":{"type":"string","description":"only this window (an id from desktop_list_windows)"},
"root":{"type":"string","description":"a ref: only the subtree below it"},
"surface":{"type":"string","enum":["window","focused","menu","menubar","sheet","popover","alert","toolbar"]},
"max_depth":{"type":"integer","minimum":0},
"interactive_only":{"type":"boolean","description":"only elements one can act on"},
"compact":{"type":"boolean","description":"fold unnamed containers away (default true)"},
"include_bounds":{"type":"boolean"},
"skeleton":{"type":"boolean","description":"only the outline: containers with their child counts"},
"timeout_ms":{"type":"number"}},"required":["app"]})J";

constexpr std::string_view kFindSchema = R"J({"type":"object","properties":{
"app":{"type":"string"},"window_id":{"type":"string"},"root":{"type":"string"},
"surface":{"type":"string","enum":["window","focused","menu","menubar","sheet","popover","alert","toolbar"]},
"role":{"type":"string","description":"e.g. button, check box, text, menu item, combo box"},
"name":{"type":"string"},"text":{"type":"string"},"value":{"type":"string"},
"description":{"type":"string"},"native_id":{"type":"string"},
"states":{"type":"array","items":{"type":"string"},"description":"all must hold, e.g. [\"checked\"]"},
"exact":{"type":"boolean","description":"whole-text match instead of a substring (case is ignored either way)"},
"nth":{"type":"integer","minimum":0,"description":"only the match at this index, counting from 0"},
"first":{"type":"boolean"},"last":{"type":"boolean"},"limit":{"type":"integer","minimum":1},
"count":{"type":"boolean","description":"only count the matches"},
"timeout_ms":{"type":"number"}},"required":["app"]})J";

constexpr std::string_view kGetSchema = R"J({"type":"object","properties":{
"ref_id":{"type":"string"},
"property":{"type":"string","description":"name, role, value, text, description, states, bounds, actions, children_count, attributes or native_id; leave out for all"}},
"required":["ref_id"]})J";

constexpr std::string_view kIsSchema = R"J({"type":"object","properties":{
"ref_id":{"type":"string"},
"property":{"type":"string","description":"visible, hidden, enabled, disabled, focused, focusable, checked, unchecked, selected, expanded, collapsed, editable, ..."}},
"required":["ref_id","property"]})J";

// The wait schema lists no required member; which kind of wait runs is taken from action or from
// the other arguments.
constexpr std::string_view kWaitSchema = R"J({"type":"object","properties":{
"ms":{"type":"number","description":"just wait this long"},
"app":{"type":"string"},
"text":{"type":"string","description":"until this text shows in the app"},
"window":{"type":"string","description":"until a window with this title is open"},
"element":{"type":"string","description":"a ref: until it meets predicate or value"},
"predicate":{"type":"string","description":"visible, hidden, enabled, disabled, focused, checked, unchecked, selected, expanded, collapsed, gone, ..."},
"value":{"type":"string","description":"until the element's value or text holds this"},
"menu":{"type":["boolean","string"],"description":"until a menu is open (true, or the menu's name)"},
"menu_closed":{"type":["boolean","string"],"description":"until no menu is open"},
"count":{"type":"integer","minimum":0,"description":"until this many elements hold text (or this many windows are open)"},
"event":{"type":"string","description":"until this accessibility event comes from the app, e.g. window:create"},
"window_id":{"type":"string"},
"action":{"type":"string","description":"what to wait for: ms, text, window, element, menu, menu_closed, count or event (taken from the other arguments when left out)"},
"timeout":{"type":"number","description":"milliseconds, default 10000"}}})J";

// Rows are listed in this order; each name is what the server routes on.
constexpr ToolDef kTreeTools[] = {
    {"desktop_snapshot",
     "The accessibility tree of an app: roles, names, values and states, with a ref on every "
     "element for the other tools. Unnamed containers are folded away.",
     kSnapshotSchema, snapshot},
    {"desktop_find", "Elements of an app matching role, name, text, value or states, with refs.",
     kFindSchema, find},
    {"desktop_get", "One element's properties, read now.", kGetSchema, get},
    {"desktop_is", "Whether an element is visible, enabled, focused, checked, ... right now.",
     kIsSchema, is},
    {"desktop_wait",
     "Waits for text, a window, an element's state, a menu or an event, or just for ms.",
     kWaitSchema, waitTool},
};

}  // namespace

// The span views a static table and stays valid for the life of the program.
std::span<const ToolDef> treeTools() { return kTreeTools; }

}  // namespace qb::agentdesktop
