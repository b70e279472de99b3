// The engine's reading tools against real GTK apps on the test desktop: mousepad and the GTK
// test app, read through the accessibility bus.

#include <atspi/atspi.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <filesystem>
#include <set>

#include "agentdesktop/a11y/bus.hpp"
#include "agentdesktop/a11y/refs.hpp"
#include "agentdesktop/answer.hpp"
#include "agentdesktop/tool.hpp"
#include "agentdesktop/world.hpp"
#include "agentdesktop/x11/display.hpp"
#include "base/process.hpp"
#include "support/tree_world.hpp"

namespace qb {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using agentdesktop::Outcome;
using agentdesktop::World;
using test::codeOf;

// Every tree test goes through this helper, which passes the tree tool set to test::callTool so
// that each call site gives only the tool name and its arguments against the world it is handed.
Outcome call(World& world, std::string_view tool, const json::object& args) {
  return test::callTool(world, tool, args, agentdesktop::treeTools());
}

// Returns one scratch directory for the whole test binary. The static initializer runs once, on
// the first call, and every later call returns the same path, so both apps and the writer
// processes share one working directory.
std::filesystem::path scratch() {
  static const std::filesystem::path kDir = [] {
    // mkdtemp rewrites the trailing XXXXXX in place inside the buffer it is given, which is why it
    // receives tmpl.data() and why tmpl itself is what gets returned.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qb-tree-XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    return std::filesystem::path(tmpl);
  }();
  return kDir;
}

// Spawns a desktop app with the test desktop's environment, working in the scratch directory.
// Mousepad gets the same GTK_TESTAPP_STATE variable as the test app, just with an empty value.
base::Process startApp(const std::string& program, const std::string& stateFile) {
  base::SpawnSpec spec{
      .path = program, .args = {}, .env = test::desktopEnv(), .dir = scratch().string()};
  // The variable is appended after the base environment, so it sits alongside every entry from
  // test::desktopEnv().
  spec.env.push_back("GTK_TESTAPP_STATE=" + stateFile);
  auto p = base::Process::spawn(spec);
  EXPECT_TRUE(p) << p.error().text();
  return std::move(*p);
}

// Both apps run for the whole suite: a GTK app takes a moment to come up on the bus.
class TreeTools : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The world and both apps are heap-allocated
  // statics because they must outlive each per-test fixture object; a GTK app is started only once
  // because it takes a while to appear on the bus.
  static void SetUpTestSuite() {
    sharedWorld = new World(agentdesktop::EngineConfig{});
    mousepadApp = new base::Process(startApp("/usr/bin/mousepad", ""));
    testApp = new base::Process(startApp(QB_GTK_TESTAPP, (scratch() / "state.json").string()));
    // Each app gets its own 20-second poll, one after the other, so a test never starts before
    // both apps expose at least one window through the engine itself.
    for (const char* app : {"mousepad", "gtk-testapp"}) {
      ASSERT_TRUE(test::within(20s,
                               [&] {
                                 auto o = call(*sharedWorld, "desktop_find",
                                               {{"app", app}, {"role", "window"}, {"count", true}});
                                 // With count set, desktop_find returns a count field rather than
                                 // a matches list. A failed call, or a count of zero, keeps the
                                 // poll going.
                                 return o && o->data.at("count").to_number<int>() > 0;
                               }))
          << app << " never showed a window on the accessibility bus";
    }
  }
  // Runs once after the last test. Both app processes are deleted before the world that reads
  // them.
  static void TearDownTestSuite() {
    delete mousepadApp;
    delete testApp;
    delete sharedWorld;
  }

  // Returns the snapshot's data object, or an empty object after recording a non-fatal failure
  // that carries the engine's message. Callers that need content either check for emptiness or let
  // at() throw on the missing key.
  static json::object snap(const json::object& args) {
    Outcome o = call(*sharedWorld, "desktop_snapshot", args);
    EXPECT_TRUE(o) << (o ? "" : o.error().message);
    return o ? o->data.as_object() : json::object{};
  }
  // Returns the ref_id of a node with this role and name, as found by test::nodeWith in the
  // snapshot's tree. If there is none it records a failure and returns an empty string, which a
  // later tool call then rejects.
  static std::string refOf(const json::object& snapshot, std::string_view role,
                           std::string_view name) {
    auto n = test::nodeWith(snapshot.at("tree"), role, name);
    EXPECT_TRUE(n) << "no " << role << " \"" << name << "\" in the snapshot";
    return n ? std::string(n->at("ref_id").as_string()) : std::string();
  }

  // These three statics are shared by every TreeTools test. They are set only in SetUpTestSuite,
  // so all tests see the same two app instances and the same ref store.
  static World* sharedWorld;
  static base::Process* mousepadApp;
  static base::Process* testApp;
};

World* TreeTools::sharedWorld = nullptr;
base::Process* TreeTools::mousepadApp = nullptr;
base::Process* TreeTools::testApp = nullptr;

// Every ref must be "@" plus this snapshot's id, then ":e", then at least one digit and nothing
// else. For a snapshot id k3, "@k3:e7" passes, while "@k3:e" and "@k3:e7x" fail.
TEST_F(TreeTools, SnapshotOfMousepadHasUniqueRefsOfItsOwnIdAndNoEmptyContainers) {
  const json::object s = snap({{"app", "Mousepad"}});
  ASSERT_FALSE(s.empty());
  const std::string id(s.at("snapshot_id").as_string());
  EXPECT_EQ(s.at("app"), json::value("mousepad"));
  EXPECT_EQ(s.at("complete"), json::value(true));
  EXPECT_EQ(s.at("truncated"), json::value(false));
  const std::string prefix = "@" + id + ":e";
  std::set<std::string> refs;
  int windows = 0;
  // eachNode visits every node together with its depth, starting with the root at depth 0.
  test::eachNode(s.at("tree"), [&](const json::object& n, int depth) {
    const std::string r(n.at("ref_id").as_string());
    EXPECT_TRUE(r.starts_with(prefix) && r.size() > prefix.size() &&
                r.find_first_not_of("0123456789", prefix.size()) == std::string::npos)
        << r;
    // insert reports false for an existing key, so any ref the snapshot hands out twice shows up
    // here.
    EXPECT_TRUE(refs.insert(r).second) << "ref used twice: " << r;
    const std::string role(n.at("role").as_string());
    // Only direct children of the application root count as its windows. A window nested deeper is
    // not counted.
    if (depth == 1 && role == "window") ++windows;
    // Below the root, any filler or panel that survives must carry a name or states. A nameless
    // one with no states should have been folded into its parent.
    if (depth > 0 && (role == "filler" || role == "panel")) {
      EXPECT_TRUE(!n.at("name").as_string().empty() || n.contains("states"))
          << "an empty " << role << " was not folded away";
    }
  });
  EXPECT_EQ(s.at("tree").at("role"), json::value("application"));
  EXPECT_GE(windows, 1);
  EXPECT_TRUE(test::nodeWith(s.at("tree"), "menu bar", ""));
  EXPECT_TRUE(test::nodeWith(s.at("tree"), "menu", "File"));
}

// Each case is a role and name pair that must appear in the test app's full snapshot. The
// spellings are the engine's role names, such as "check box" and "spin button".
TEST_F(TreeTools, SnapshotShowsEachControlWithItsRoleNameAndValue) {
  const json::object s = snap({{"app", "gtk-testapp"}});
  struct Case {
    const char* role;
    const char* name;
  };
  for (const Case& c :
       {Case{"window", "Test App"}, Case{"button", "Say Hello"}, Case{"check box", "Subscribe"},
        Case{"text", "Name"}, Case{"combo box", "Color"}, Case{"spin button", "Amount"},
        Case{"menu", "File"}, Case{"cell", "Fruits"}, Case{"list item", "Item 1"}}) {
    EXPECT_TRUE(test::nodeWith(s.at("tree"), c.role, c.name)) << c.role << " " << c.name;
  }
  // A caption repeating its control's name says nothing the control does not.
  EXPECT_FALSE(test::nodeWith(s.at("tree"), "label", "Name"));
  // Rows scrolled out of view are counted, not listed.
  auto items = test::nodeWith(s.at("tree"), "list box", "Items");
  ASSERT_TRUE(items);
  EXPECT_GT(items->at("hidden_children").to_number<int>(), 0);
  EXPECT_FALSE(test::nodeWith(s.at("tree"), "list item", "Item 50"));
  auto amount = test::nodeWith(s.at("tree"), "spin button", "Amount");
  ASSERT_TRUE(amount);
  // The spin button's value is given as a JSON number, not as text.
  EXPECT_TRUE(amount->at("value").is_number());
}

// The allowed set also holds containers such as table, list and scroll bar, so the filter may keep
// the structure that holds controls while dropping labels and fillers.
TEST_F(TreeTools, InteractiveOnlyKeepsWindowsAndControlsOnly) {
  const json::object s = snap({{"app", "gtk-testapp"}, {"interactive_only", true}});
  const std::set<std::string> allowed = {"application",
                                         "window",
                                         "dialog",
                                         "button",
                                         "toggle button",
                                         "check box",
                                         "radio button",
                                         "menu",
                                         "menu item",
                                         "check menu item",
                                         "radio menu item",
                                         "combo box",
                                         "spin button",
                                         "slider",
                                         "link",
                                         "tab",
                                         "list item",
                                         "tree item",
                                         "text",
                                         "password text",
                                         "cell",
                                         "table cell",
                                         "scroll bar",
                                         "tree table",
                                         "table",
                                         "list"};
  test::eachNode(s.at("tree"), [&](const json::object& n, int) {
    EXPECT_TRUE(allowed.contains(std::string(n.at("role").as_string())))
        << "not interactive: " << json::serialize(n);
  });
  EXPECT_TRUE(test::nodeWith(s.at("tree"), "button", "Say Hello"));
  EXPECT_FALSE(test::nodeWith(s.at("tree"), "label", "Status"));
  // Dropping nodes makes the snapshot partial, and complete is false to say so.
  EXPECT_EQ(s.at("complete"), json::value(false));
}

// With max_depth 1, no node may lie deeper than the root's direct children. A cut node carries
// children_count in place of a children array.
TEST_F(TreeTools, MaxDepthCutsWithChildCounts) {
  const json::object s = snap({{"app", "gtk-testapp"}, {"max_depth", 1}});
  bool counted = false;
  test::eachNode(s.at("tree"), [&](const json::object& n, int depth) {
    EXPECT_LE(depth, 1);
    if (depth == 1 && n.contains("children_count")) {
      counted = true;
      EXPECT_FALSE(n.contains("children"));
      EXPECT_GT(n.at("children_count").to_number<int>(), 0);
    }
  });
  // counted makes sure at least one node really was cut, so the checks inside the visitor did not
  // pass vacuously.
  EXPECT_TRUE(counted);
  EXPECT_EQ(s.at("complete"), json::value(false));
}

// A root ref taken from an earlier full snapshot limits a new snapshot to that element's subtree.
// The refs from the whole snapshot stay usable for this because they remain in the ref store.
TEST_F(TreeTools, RootAndSurfaceNarrowTheSnapshot) {
  const json::object whole = snap({{"app", "gtk-testapp"}});
  const std::string bar = refOf(whole, "menu bar", "");
  const json::object below = snap({{"app", "gtk-testapp"}, {"root", bar}});
  EXPECT_EQ(below.at("tree").at("role"), json::value("menu bar"));
  EXPECT_TRUE(test::nodeWith(below.at("tree"), "menu", "File"));
  EXPECT_FALSE(test::nodeWith(below.at("tree"), "button", "Say Hello"));

  // A closed menu shows its items when asked for by ref.
  const std::string file = refOf(whole, "menu", "File");
  // Rooting a snapshot at the closed File menu lists its items, Quit among them, even though the
  // whole-app snapshot does not show them that way.
  const json::object menu = snap({{"app", "gtk-testapp"}, {"root", file}});
  EXPECT_TRUE(test::nodeWith(menu.at("tree"), "menu item", "Quit"));

  // The surface argument picks a part of the app by kind: "window" gives the top-level window and
  // "menubar" gives the menu bar.
  const json::object window = snap({{"app", "gtk-testapp"}, {"surface", "window"}});
  EXPECT_EQ(window.at("tree").at("role"), json::value("window"));
  EXPECT_EQ(window.at("tree").at("name"), json::value("Test App"));
  const json::object menubar = snap({{"app", "gtk-testapp"}, {"surface", "menubar"}});
  EXPECT_EQ(menubar.at("tree").at("role"), json::value("menu bar"));

  // Asking for the "menu" surface gives kNotFound in this state.
  EXPECT_EQ(
      codeOf(call(*sharedWorld, "desktop_snapshot", {{"app", "gtk-testapp"}, {"surface", "menu"}})),
      agentdesktop::kNotFound);
}

// Window ids come from the X display's window list, matched by title. The list is polled for up to
// 10 seconds until both the test app's window and a window titled with Mousepad are there.
TEST_F(TreeTools, WindowIdPicksThatWindowOfTheApp) {
  auto display = sharedWorld->display();
  ASSERT_TRUE(display) << display.error().message;
  std::string testAppWindow;
  std::string otherWindow;
  ASSERT_TRUE(test::within(10s, [&] {
    auto windows = (*display)->windows();
    if (!windows) return false;
    for (const auto& w : *windows) {
      if (w.title == "Test App") testAppWindow = w.id;
      if (w.title.find("Mousepad") != std::string::npos) otherWindow = w.id;
    }
    return !testAppWindow.empty() && !otherWindow.empty();
  }));
  const json::object s = snap({{"app", "gtk-testapp"}, {"window_id", testAppWindow}});
  EXPECT_EQ(s.at("tree").at("role"), json::value("window"));
  EXPECT_EQ(s.at("tree").at("name"), json::value("Test App"));
  struct Case {
    std::string id;
    std::string_view code;
  };
  // A real window owned by another app and a well-formed hex id that matches no window both give
  // kWindowNotFound. An id that is not in hex form gives kInvalidArgs.
  for (const Case& c : {Case{otherWindow, agentdesktop::kWindowNotFound},
                        Case{"0x7ffffff0", agentdesktop::kWindowNotFound},
                        Case{"window 1", agentdesktop::kInvalidArgs}}) {
    EXPECT_EQ(codeOf(call(*sharedWorld, "desktop_snapshot",
                          {{"app", "gtk-testapp"}, {"window_id", c.id}})),
              c.code)
        << c.id;
  }
}

TEST_F(TreeTools, FindAnswersQueriesOrSaysNothingMatched) {
  struct Case {
    json::object args;
    std::string_view code;
    // -1 leaves the number of matches unchecked, which is needed for the error cases because they
    // return no matches array.
    int matches;  // -1: not checked
  };
  // Name matching ignores case unless exact is set: "say hello" finds "Say Hello", while an exact
  // "Subscr" finds nothing. Role "checkbox" is accepted for "check box". An nth of 500 runs past
  // the menu items there are, and a known state that no control has gives kNotFound rather than an
  // error.
  const std::vector<Case> cases = {
      {{{"role", "button"}, {"name", "say hello"}}, "ok", 1},
      {{{"role", "checkbox"}, {"name", "Subscribe"}, {"exact", true}}, "ok", 1},
      {{{"name", "Subscr"}, {"exact", true}}, agentdesktop::kNotFound, -1},
      {{{"name", "no such control here"}}, agentdesktop::kNotFound, -1},
      // Found though scrolled out of view.
      {{{"role", "list item"}, {"name", "Item 50"}, {"exact", true}}, "ok", 1},
      {{{"role", "menu item"}, {"first", true}}, "ok", 1},
      {{{"role", "menu item"}, {"nth", 500}}, agentdesktop::kNotFound, -1},
      {{{"role", "menu item"}, {"limit", 2}}, "ok", 2},
      {{{"states", json::array{"checked"}}, {"role", "check box"}}, agentdesktop::kNotFound, -1},
      {{{"states", json::array{"no-such-state"}}}, agentdesktop::kInvalidArgs, -1},
      {{{"name", 5}}, agentdesktop::kInvalidArgs, -1},
  };
  for (const Case& c : cases) {
    json::object args = c.args;
    // The app is added to each case's copy of the arguments so the case table stays short.
    args["app"] = "gtk-testapp";
    Outcome o = call(*sharedWorld, "desktop_find", args);
    // ASSERT_EQ ends the test at the first case whose code differs. The message prints both the
    // arguments and the engine's error text.
    ASSERT_EQ(codeOf(o), c.code) << json::serialize(args) << " " << (o ? "" : o.error().message);
    if (o && c.matches >= 0) {
      EXPECT_EQ(o->data.at("matches").as_array().size(), static_cast<std::size_t>(c.matches))
          << json::serialize(args);
    }
  }
  // Count mode answers with a count and no matches list.
  Outcome counted = call(*sharedWorld, "desktop_find",
                         {{"app", "gtk-testapp"}, {"role", "button"}, {"count", true}});
  ASSERT_TRUE(counted);
  EXPECT_GE(counted->data.at("count").to_number<int>(), 1);
  EXPECT_EQ(
      codeOf(call(*sharedWorld, "desktop_find", {{"app", "no-such-app"}, {"role", "button"}})),
      agentdesktop::kAppNotFound);
}

// A ref from desktop_find is read back with desktop_get: all of its details at once, or a single
// property in a value field. desktop_is answers a state question with a boolean result, and
// unknown property names give kInvalidArgs in both tools.
TEST_F(TreeTools, GetAndIsReadTheElementNow) {
  Outcome found = call(*sharedWorld, "desktop_find",
                       {{"app", "gtk-testapp"}, {"role", "button"}, {"name", "Say Hello"}});
  ASSERT_TRUE(found);
  const std::string hello(found->data.at("matches").at(0).at("ref_id").as_string());

  Outcome all = call(*sharedWorld, "desktop_get", {{"ref_id", hello}});
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(all->data.at("app"), json::value("gtk-testapp"));
  EXPECT_EQ(all->data.at("role"), json::value("button"));
  EXPECT_EQ(all->data.at("name"), json::value("Say Hello"));
  EXPECT_FALSE(all->data.at("actions").as_array().empty());
  EXPECT_TRUE(all->data.at("bounds").is_object());

  Outcome name = call(*sharedWorld, "desktop_get", {{"ref_id", hello}, {"property", "name"}});
  ASSERT_TRUE(name);
  EXPECT_EQ(name->data.at("value"), json::value("Say Hello"));
  EXPECT_EQ(codeOf(call(*sharedWorld, "desktop_get", {{"ref_id", hello}, {"property", "colour"}})),
            agentdesktop::kInvalidArgs);

  Outcome box = call(*sharedWorld, "desktop_find",
                     {{"app", "gtk-testapp"}, {"role", "check box"}, {"name", "Subscribe"}});
  ASSERT_TRUE(box);
  const std::string subscribe(box->data.at("matches").at(0).at("ref_id").as_string());
  struct Case {
    std::string ref;
    const char* property;
    bool expected;
  };
  // Each case pairs a ref with a property and its expected result. The Subscribe box is expected
  // to be unchecked, which matches the earlier find with the checked state returning kNotFound.
  for (const Case& c : {Case{hello, "enabled", true}, Case{hello, "visible", true},
                        Case{hello, "disabled", false}, Case{subscribe, "checked", false},
                        Case{subscribe, "unchecked", true}, Case{subscribe, "focusable", true}}) {
    Outcome is = call(*sharedWorld, "desktop_is", {{"ref_id", c.ref}, {"property", c.property}});
    ASSERT_TRUE(is) << c.property << ": " << is.error().message;
    EXPECT_EQ(is->data.at("result"), json::value(c.expected)) << c.property;
  }
  EXPECT_EQ(codeOf(call(*sharedWorld, "desktop_is", {{"ref_id", hello}, {"property", "shiny"}})),
            agentdesktop::kInvalidArgs);
}

// A max_depth 0 snapshot holds only the root, which gives one cheap ref. After kKeptSnapshots
// newer snapshots the first one is evicted from the store, so its ref turns stale.
TEST_F(TreeTools, RefsThatAreUnknownMalformedOrEvictedAreRefused) {
  const json::object first = snap({{"app", "gtk-testapp"}, {"max_depth", 0}});
  const std::string old(first.at("tree").at("ref_id").as_string());
  ASSERT_EQ(codeOf(call(*sharedWorld, "desktop_get", {{"ref_id", old}})), "ok");
  for (std::size_t i = 0; i < agentdesktop::Refs::kKeptSnapshots; ++i)
    snap({{"app", "gtk-testapp"}, {"max_depth", 0}});
  struct Case {
    std::string ref;
    std::string_view code;
  };
  // Refs are refused in two ways. A well-formed ref to an unknown or evicted snapshot is
  // kStaleRef. A ref that lacks the leading "@" or uses a letter other than e is kInvalidArgs, and
  // desktop_get and desktop_is both refuse each one the same way.
  for (const Case& c :
       {Case{old, agentdesktop::kStaleRef}, Case{"@zzzz99:e1", agentdesktop::kStaleRef},
        Case{"e12", agentdesktop::kInvalidArgs}, Case{"@abc:x1", agentdesktop::kInvalidArgs}}) {
    EXPECT_EQ(codeOf(call(*sharedWorld, "desktop_get", {{"ref_id", c.ref}})), c.code) << c.ref;
    EXPECT_EQ(
        codeOf(call(*sharedWorld, "desktop_is", {{"ref_id", c.ref}, {"property", "visible"}})),
        c.code)
        << c.ref;
  }
}

// Sets the text of an element from another process, through the accessibility bus.
base::Process setTextLater(const agentdesktop::Refs::Target& t, const std::string& text) {
  // Asks the session bus for the accessibility bus address with dbus-send, then reads the child's
  // output until a read fails or returns 0 at end of stream.
  const std::string address = [] {
    auto bus = base::Process::spawn(
        base::SpawnSpec{.path = "/usr/bin/dbus-send",
                        .args = {"--session", "--print-reply=literal", "--dest=org.a11y.Bus",
                                 "/org/a11y/bus", "org.a11y.Bus.GetAddress"},
                        .env = test::desktopEnv(),
                        .dir = scratch().string(),
                        .stdinMode = {},
                        .stdinText = {}});
    std::string out;
    char buf[512];
    while (true) {
      auto n = bus->read(buf);
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    // The literal reply is padded with spaces and newlines. Both ends are trimmed so only the
    // address goes to gdbus.
    out.erase(0, out.find_first_not_of(" \n"));
    out.erase(out.find_last_not_of(" \n") + 1);
    return out;
  }();
  // The script sleeps 0.4 seconds first, so the caller's wait is already running when the text
  // changes. The address, bus name, object path and text come in as $0 to $3 after the script, so
  // none of them is spliced into the shell code itself.
  base::SpawnSpec spec{
      .path = "/bin/sh",
      .args = {"-c",
               "sleep 0.4; exec gdbus call --address \"$0\" -d \"$1\" -o \"$2\" -m "
               "org.a11y.atspi.EditableText.SetTextContents \"$3\"",
               address, t.busName, t.path, text},
      .env = test::desktopEnv(),
      .dir = scratch().string()};
  // The process is returned to the caller, which keeps it alive while it waits for the change.
  auto p = base::Process::spawn(spec);
  EXPECT_TRUE(p) << p.error().text();
  return std::move(*p);
}

TEST_F(TreeTools, WaitSeesTextAnotherProcessWritesAndTimesOutOtherwise) {
  Outcome found = call(*sharedWorld, "desktop_find",
                       {{"app", "gtk-testapp"}, {"role", "text"}, {"name", "Name"}});
  ASSERT_TRUE(found);
  const std::string entry(found->data.at("matches").at(0).at("ref_id").as_string());
  auto bus = sharedWorld->bus();
  ASSERT_TRUE(bus);
  // The ref store maps the ref to its bus target: the bus name, object path and pid that the
  // writer and later checks use.
  auto target = sharedWorld->refs().target(**bus, entry);
  ASSERT_TRUE(target);

  base::Process writer = setTextLater(*target, "Grace Hopper");
  // A text wait ignores case, so "grace hopper" is satisfied once the written "Grace Hopper" shows
  // up anywhere in the app.
  Outcome seen = call(*sharedWorld, "desktop_wait",
                      {{"app", "gtk-testapp"}, {"text", "grace hopper"}, {"timeout", 10000}});
  ASSERT_TRUE(seen) << seen.error().message;
  EXPECT_GE(seen->data.at("count").to_number<int>(), 1);

  // An element wait with value is met by the part "Grace" of the entry's current value.
  Outcome value = call(*sharedWorld, "desktop_wait",
                       {{"element", entry}, {"value", "Grace"}, {"timeout", 2000}});
  ASSERT_TRUE(value) << value.error().message;

  // An event wait has nothing but the app's events to go on.
  base::Process again = setTextLater(*target, "Ada Lovelace");
  // The second write changes the text again, so an object:text-changed event arrives while this
  // wait is listening.
  Outcome changed =
      call(*sharedWorld, "desktop_wait",
           {{"app", "gtk-testapp"}, {"event", "object:text-changed"}, {"timeout", 10000}});
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_EQ(changed->data.at("event"), json::value("object:text-changed"));

  Outcome never =
      call(*sharedWorld, "desktop_wait",
           {{"app", "gtk-testapp"}, {"text", "never written anywhere"}, {"timeout", 300}});
  // Text that never appears ends the wait at its 300 ms deadline with kTimeout.
  EXPECT_EQ(codeOf(never), agentdesktop::kTimeout);
  Outcome window = call(*sharedWorld, "desktop_wait",
                        {{"app", "gtk-testapp"}, {"window", "Test App"}, {"timeout", 1000}});
  EXPECT_TRUE(window) << window.error().message;
  // menu_closed is met right away here.
  Outcome closed = call(*sharedWorld, "desktop_wait",
                        {{"app", "gtk-testapp"}, {"menu_closed", true}, {"timeout", 1000}});
  EXPECT_TRUE(closed) << closed.error().message;

  // A plain ms wait needs no app and reports in waited_ms how long it actually slept.
  Outcome plain = call(*sharedWorld, "desktop_wait", {{"ms", 150}});
  ASSERT_TRUE(plain);
  EXPECT_GE(plain->data.at("waited_ms").to_number<int>(), 150);
  EXPECT_EQ(codeOf(call(*sharedWorld, "desktop_wait", json::object{})), agentdesktop::kInvalidArgs);
}

// Starts a second test app, stops it so its calls go unanswered, then kills it. The engine must
// answer with a timeout and then kAppNotFound, never hang, and must keep reading the first
// instance.
TEST_F(TreeTools, AnAppThatQuitIsReportedNotCrashedOn) {
  // The pid behind a Say Hello button the engine finds: the newest gtk-testapp's.
  auto helloOfNewest = [&](std::string* ref) {
    Outcome o = call(*sharedWorld, "desktop_find",
                     {{"app", "gtk-testapp"}, {"role", "button"}, {"name", "Say Hello"}});
    if (!o) return 0;
    auto bus = sharedWorld->bus();
    auto t =
        sharedWorld->refs().target(**bus, o->data.at("matches").at(0).at("ref_id").as_string());
    if (!t) return 0;
    if (ref != nullptr) *ref = std::string(o->data.at("matches").at(0).at("ref_id").as_string());
    return t->pid;
  };
  const int firstPid = helloOfNewest(nullptr);
  ASSERT_GT(firstPid, 0);
  base::Process second = startApp(QB_GTK_TESTAPP, (scratch() / "second.json").string());
  std::string ref;
  // The poll ends only when the first match resolves to a pid other than the first instance's,
  // meaning the engine now finds the second app's button.
  ASSERT_TRUE(test::within(20s, [&] {
    const int pid = helloOfNewest(&ref);
    return pid > 0 && pid != firstPid;
  }));
  // An app that stops answering makes a call fail in bounded time, not hang.
  auto bus = sharedWorld->bus();
  ASSERT_TRUE(bus);
  auto target = sharedWorld->refs().target(**bus, ref);
  ASSERT_TRUE(target);
  // SIGSTOP freezes the second app, so the bus call behind desktop_get goes unanswered and must
  // end in kTimeout.
  ASSERT_EQ(::kill(target->pid, SIGSTOP), 0);
  EXPECT_EQ(codeOf(call(*sharedWorld, "desktop_get", {{"ref_id", ref}})), agentdesktop::kTimeout);
  ::kill(target->pid, SIGCONT);
  second.kill();
  // After the kill, the ref's app vanishes from the bus. This is polled because it takes a moment,
  // and the result must be kAppNotFound rather than a bus error.
  ASSERT_TRUE(test::within(10s, [&] {
    return codeOf(call(*sharedWorld, "desktop_get", {{"ref_id", ref}})) ==
           agentdesktop::kAppNotFound;
  }));
  EXPECT_EQ(codeOf(call(*sharedWorld, "desktop_wait", {{"element", ref}, {"timeout", 500}})),
            agentdesktop::kAppNotFound);
  // The first instance is still there and still read.
  EXPECT_EQ(
      codeOf(call(*sharedWorld, "desktop_snapshot", {{"app", "gtk-testapp"}, {"max_depth", 1}})),
      "ok");
}

// Opens a dialog and closes it again by acting on elements directly through AT-SPI, so the engine
// only observes. Once the dialog has gone, its OK button's ref must be reported as gone.
TEST_F(TreeTools, AnElementThatLeftItsAppIsGone) {
  // Open the dialog from the menu, as a person would, through the accessibility bus.
  Outcome item = call(*sharedWorld, "desktop_find",
                      {{"app", "gtk-testapp"}, {"role", "menu item"}, {"name", "Open Dialog"}});
  ASSERT_TRUE(item) << item.error().message;
  auto bus = sharedWorld->bus();
  ASSERT_TRUE(bus);
  // resolve yields the live accessible object behind a ref. Action 0 is performed on it directly
  // with atspi, not through a tool.
  auto element =
      sharedWorld->refs().resolve(**bus, item->data.at("matches").at(0).at("ref_id").as_string());
  ASSERT_TRUE(element) << element.error().message;
  ASSERT_TRUE(atspi_action_do_action(ATSPI_ACTION(element->element.get()), 0, nullptr));

  Outcome opened = call(*sharedWorld, "desktop_wait",
                        {{"app", "gtk-testapp"}, {"window", "Confirm"}, {"timeout", 10000}});
  ASSERT_TRUE(opened) << opened.error().message;
  // The sheet surface is expected to be the open dialog.
  const json::object sheet = snap({{"app", "gtk-testapp"}, {"surface", "sheet"}});
  EXPECT_EQ(sheet.at("tree").at("role"), json::value("dialog"));
  const std::string ok = refOf(sheet, "button", "OK");
  auto button = sharedWorld->refs().resolve(**bus, ok);
  ASSERT_TRUE(button) << button.error().message;
  ASSERT_TRUE(atspi_action_do_action(ATSPI_ACTION(button->element.get()), 0, nullptr));

  // The gone predicate waits until the element itself has left the app. After that, desktop_get
  // reports kElementGone for the same ref.
  Outcome gone = call(*sharedWorld, "desktop_wait",
                      {{"element", ok}, {"predicate", "gone"}, {"timeout", 10000}});
  EXPECT_TRUE(gone) << gone.error().message;
  EXPECT_EQ(codeOf(call(*sharedWorld, "desktop_get", {{"ref_id", ok}})),
            agentdesktop::kElementGone);
}

}  // namespace
}  // namespace qb
