// Element actions against the GTK test app. The app writes its own state to a file after every
// change, and that file, not the accessibility bus, judges whether an action really happened.
#include "agentdesktop/a11y/actions.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "agentdesktop/a11y/refs.hpp"
#include "agentdesktop/tool.hpp"
#include "agentdesktop/world.hpp"
#include "base/process.hpp"
#include "support/tree_world.hpp"

// The POSIX process environment, which SetUp copies whole into the app's spawn spec.
extern char** environ;

// libatspi leaves each call that timed out pending inside libdbus, a cycle of the pending call,
// its timeout and its closure that is never freed; the test with a stopped app causes that on
// purpose. Its frames show only with the full unwinder (libdbus keeps no frame pointers).
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
// Each line of this string is one LeakSanitizer suppression. This one drops leak reports whose
// allocation stack contains dbind_send_and_allow_reentry, a frame that only the full unwinder set
// above lets show up.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:dbind_send_and_allow_reentry\n";
}

namespace qb::agentdesktop {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using a11y::GPtr;
using namespace std::chrono_literals;

// Waits up to `limit`, five seconds unless given, for `done` to return true; the result tells
// whether it did.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  return test::within(limit, done);
}

// Reads the parent pid from /proc/<pid>/stat. The command name there sits in parentheses and may
// itself hold spaces or ')', so the parse starts after the last ')'. Skipping ") " leaves the
// state letter and then the parent pid. A process that no longer exists gives an empty line, and
// so 0.
pid_t parentOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// Depth-first search for the first node with this role and exactly this name, checking a node
// before its children. The match is returned with an extra reference because the caller's GPtr
// releases it, while each child from get_child_at_index arrives owned and is released as the loop
// moves on. A node deeper than 20 is still checked itself, but its children are not searched.
GPtr<AtspiAccessible> find(AtspiAccessible* node, AtspiRole role, std::string_view name,
                           int depth = 0) {
  if (atspi_accessible_get_role(node, nullptr) == role) {
    gchar* own = atspi_accessible_get_name(node, nullptr);
    // A node with no name never matches, not even an empty name.
    const bool match = own != nullptr && name == own;
    g_free(own);
    if (match) return GPtr<AtspiAccessible>(static_cast<AtspiAccessible*>(g_object_ref(node)));
  }
  if (depth > 20) return nullptr;
  const int count = atspi_accessible_get_child_count(node, nullptr);
  for (int i = 0; i < count; ++i) {
    GPtr<AtspiAccessible> child(atspi_accessible_get_child_at_index(node, i, nullptr));
    if (!child) continue;
    if (auto found = find(child.get(), role, name, depth + 1)) return found;
  }
  return nullptr;
}

// Combined with the pid in SetUp, so each test's SetUp makes a folder that no earlier test in this
// process used.
int startedApps = 0;  // names each test's own folder

class ActionsTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, before any test starts an app. The 2000 ms limits are what let
  // the stopped-app test fail after about two seconds instead of waiting out the start-up grace.
  static void SetUpTestSuite() {
    atspi_init();
    // An app that just started gets libatspi's long start-up grace on every call; the stopped
    // app below should not hold the suite for that long.
    atspi_set_timeout(2000, 2000);
  }

  // Starts the test app in its own folder, then waits for two things in order. First comes the
  // state file, which shows the app wrote its first state; then comes the app's root on the bus,
  // which appOnBus finds by parent pid. Any failed ASSERT here makes gtest skip the test body.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("actions-test-" + std::to_string(getpid()) + "-" + std::to_string(++startedApps));
    fs::create_directories(dir_);
    base::SpawnSpec spec;
    spec.path = QB_TEST_BINARY_DIR "/fakes/gtk-testapp";
    // The app inherits every variable of the test process, and also gets the path of the state
    // file it must write.
    for (char** e = environ; *e != nullptr; ++e) spec.env.emplace_back(*e);
    spec.env.push_back("GTK_TESTAPP_STATE=" + (dir_ / "state.json").string());
    spec.dir = dir_.string();
    spec.stderrMode = base::StderrMode::kDiscard;
    auto started = base::Process::spawn(spec);
    ASSERT_TRUE(started.has_value());
    app_.emplace(std::move(*started));
    // The lambda assigns root_ on each try, so when the wait succeeds, root_ already holds the
    // app's root.
    ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "state.json"); })) << "app not ready";
    ASSERT_TRUE(eventually([&] { return (root_ = appOnBus()) != nullptr; })) << "app not on bus";
  }

  // Releases the accessible root before the app process, then removes the folder, ignoring any
  // error through the error_code overload.
  void TearDown() override {
    root_.reset();
    app_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The test app started by this test: its process is a child of the keeper we started.
  GPtr<AtspiAccessible> appOnBus() {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    // Clearing the desktop's cache lets each poll from SetUp see apps that joined the bus since
    // the last one.
    atspi_accessible_clear_cache(desktop);
    GPtr<AtspiAccessible> found;
    const int count = atspi_accessible_get_child_count(desktop, nullptr);
    for (int i = 0; i < count && !found; ++i) {
      GPtr<AtspiAccessible> child(atspi_accessible_get_child_at_index(desktop, i, nullptr));
      if (!child) continue;
      const auto pid = static_cast<pid_t>(atspi_accessible_get_process_id(child.get(), nullptr));
      // The app is recognised by its parent, the process this test spawned. A pid of 0 or less
      // means the bus reported none, and that child is skipped.
      if (pid > 0 && parentOf(pid) == app_->pid()) found = std::move(child);
    }
    // The desktop reference from atspi_get_desktop is released by hand, unlike the children, which
    // are held in GPtr.
    g_object_unref(desktop);
    return found;
  }

  // Waits up to three seconds for the element under the app's root. If it never shows, a non-fatal
  // failure is recorded and a null GPtr is returned, which the callers' later calls or their
  // ASSERT_TRUE then meet.
  GPtr<AtspiAccessible> element(AtspiRole role, std::string_view name) {
    GPtr<AtspiAccessible> found;
    eventually([&] { return (found = find(root_.get(), role, name)) != nullptr; }, 3s);
    EXPECT_TRUE(found) << "no element " << name;
    return found;
  }

  // Reads the state file fresh on every call. A file that is missing, half written or not a JSON
  // object yields an empty object, so a poll in stateBecomes or eventually simply tries again.
  json::object state() {
    std::ifstream in(dir_ / "state.json");
    std::stringstream text;
    text << in.rdbuf();
    boost::system::error_code ec;
    json::value v = json::parse(text.str(), ec);
    return ec || !v.is_object() ? json::object{} : v.as_object();
  }

  // Waits for the app's state member `key` to become `want`.
  bool stateBecomes(std::string_view key, const json::value& want) {
    return eventually([&] {
      const json::object s = state();
      const auto* v = s.if_contains(key);
      return v != nullptr && *v == want;
    });
  }

  // The per-test folder that holds state.json; TearDown removes it.
  fs::path dir_;
  // Empty until SetUp spawns the app, so it can be emplaced after the spawn and reset in TearDown
  // or killed early by the quit tests.
  std::optional<base::Process> app_;
  // The app's accessible root on the bus, where every element search starts.
  GPtr<AtspiAccessible> root_;
};

// The click is judged by the app's status. identify then reports the button's role and name in the
// form the tools use.
TEST_F(ActionsTest, ClickRunsTheButtonsActionAndAnswersItsIdentity) {
  auto button = element(ATSPI_ROLE_PUSH_BUTTON, "Say Hello");
  auto done = a11y::click(button.get(), a11y::ClickKind::kSingle);
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_TRUE(stateBecomes("status", "Hello!"));
  const a11y::Identity id = a11y::identify(button.get());
  EXPECT_EQ(id.role, "button");
  EXPECT_EQ(id.name, "Say Hello");
}

// A double click on the row's cell activates the row, which the app records in its status.
TEST_F(ActionsTest, DoubleClickActivatesATreeRow) {
  auto fruits = element(ATSPI_ROLE_TABLE_CELL, "Fruits");
  ASSERT_TRUE(a11y::click(fruits.get(), a11y::ClickKind::kDouble).has_value());
  EXPECT_TRUE(stateBecomes("status", "Activated Fruits"));
}

// A list row offers no action, so click falls back to selecting it and reports that in the
// answer's selected member.
TEST_F(ActionsTest, ClickOnARowWithoutActionsSelectsIt) {
  auto row = element(ATSPI_ROLE_LIST_ITEM, "Item 2");
  auto done = a11y::click(row.get(), a11y::ClickKind::kSingle);
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_TRUE(stateBecomes("item", "Item 2"));
  EXPECT_EQ(done->at("selected"), true);
}

TEST_F(ActionsTest, MenuItemOpensTheDialogAndItsButtonAnswersIt) {
  auto open = element(ATSPI_ROLE_MENU_ITEM, "Open Dialog\xE2\x80\xA6");
  ASSERT_TRUE(a11y::click(open.get(), a11y::ClickKind::kSingle).has_value());
  ASSERT_TRUE(stateBecomes("dialog", "open"));
  auto ok = element(ATSPI_ROLE_PUSH_BUTTON, "OK");
  ASSERT_TRUE(ok);
  // The button's dialog is destroyed by the click; the answer must still come back whole.
  auto done = a11y::click(ok.get(), a11y::ClickKind::kSingle);
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_TRUE(stateBecomes("dialog", "ok"));
}

// The steps start from an unchecked box and depend on each other. A second check or uncheck finds
// the box already in the goal state, does nothing and adds a "note". Toggle always acts, flipping
// the box on and then off.
TEST_F(ActionsTest, CheckUncheckAndToggleReadTheStateFirst) {
  auto box = element(ATSPI_ROLE_CHECK_BOX, "Subscribe");
  struct Step {
    a11y::CheckGoal goal;
    bool subscribed;
    bool acted;
  };
  const Step steps[] = {
      {a11y::CheckGoal::kCheck, true, true},    {a11y::CheckGoal::kCheck, true, false},
      {a11y::CheckGoal::kUncheck, false, true}, {a11y::CheckGoal::kUncheck, false, false},
      {a11y::CheckGoal::kToggle, true, true},   {a11y::CheckGoal::kToggle, false, true},
  };
  int n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(n++);
    auto done = a11y::setChecked(box.get(), step.goal);
    ASSERT_TRUE(done.has_value()) << done.error().message;
    EXPECT_EQ(done->at("checked"), step.subscribed);
    EXPECT_EQ(done->contains("note"), !step.acted);
    EXPECT_TRUE(stateBecomes("subscribed", step.subscribed));
  }
}

// Expanding a row that is already expanded does nothing and answers with a note; collapsing
// empties the app's list of expanded rows.
TEST_F(ActionsTest, ExpandAndCollapseATreeRow) {
  auto fruits = element(ATSPI_ROLE_TABLE_CELL, "Fruits");
  auto done = a11y::setExpanded(fruits.get(), true);
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(done->at("expanded"), true);
  EXPECT_TRUE(stateBecomes("expanded", json::array{"Fruits"}));
  auto again = a11y::setExpanded(fruits.get(), true);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->contains("note"));
  ASSERT_TRUE(a11y::setExpanded(fruits.get(), false).has_value());
  EXPECT_TRUE(stateBecomes("expanded", json::array{}));
}

TEST_F(ActionsTest, TypeInsertsAtTheCaretPacedOrAtOnceAndClearEmpties) {
  auto name = element(ATSPI_ROLE_TEXT, "Name");
  // An interval of 0 ms inserts the text at once; the 30 ms call below types paced.
  auto typed = a11y::type(name.get(), "Zoë ", 0ms);
  ASSERT_TRUE(typed.has_value()) << typed.error().message;
  ASSERT_TRUE(stateBecomes("name", "Zoë "));
  // Paced typing goes on where the first call left the caret or, when the app leaves the
  // caret in place, in front of the earlier text; either way both pieces are there, whole.
  auto paced = a11y::type(name.get(), "Ada", 30ms);
  ASSERT_TRUE(paced.has_value()) << paced.error().message;
  EXPECT_TRUE(eventually([&] {
    const std::string now(state()["name"].as_string());
    return now == "Zoë Ada" || now == "AdaZoë ";
  })) << state()["name"];
  // The answer's text is the field's whole content after typing, not just the piece typed.
  EXPECT_EQ(paced->at("text"), state()["name"]);

  auto cleared = a11y::clear(name.get());
  ASSERT_TRUE(cleared.has_value()) << cleared.error().message;
  EXPECT_TRUE(stateBecomes("name", ""));
  // Clearing a field that is already empty changes nothing and answers with a note.
  auto again = a11y::clear(name.get());
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->contains("note"));
}

// Either line may hold the caret after typing, so both are accepted. Finding "line\ns" would mean
// the selection runs across the newline between the two lines.
TEST_F(ActionsTest, TypeIntoAMultiLineAreaAndTripleClickSelectsTheCaretsLine) {
  auto notes = element(ATSPI_ROLE_TEXT, "Notes");
  ASSERT_TRUE(a11y::type(notes.get(), "first line\nsecond line", 0ms).has_value());
  ASSERT_TRUE(stateBecomes("notes", "first line\nsecond line"));
  auto selected = a11y::click(notes.get(), a11y::ClickKind::kTriple);
  ASSERT_TRUE(selected.has_value()) << selected.error().message;
  const std::string line(selected->at("selected_text").as_string());
  EXPECT_TRUE(line.starts_with("first line") || line.starts_with("second line")) << line;
  EXPECT_EQ(line.find("line\ns"), std::string::npos) << "more than one line: " << line;
}

// 150 lies outside the spin button's range, so setValue refuses it with kInvalidArgs naming the
// range, and the app keeps 42. On a plain text field the same call sets the text.
TEST_F(ActionsTest, SetValueTakesNumbersWithinRangeOrText) {
  auto amount = element(ATSPI_ROLE_SPIN_BUTTON, "Amount");
  auto set = a11y::setValue(amount.get(), "42");
  ASSERT_TRUE(set.has_value()) << set.error().message;
  EXPECT_TRUE(stateBecomes("amount", 42));
  EXPECT_EQ(set->at("value"), 42.0);

  auto tooBig = a11y::setValue(amount.get(), "150");
  ASSERT_FALSE(tooBig.has_value());
  EXPECT_EQ(tooBig.error().code, kInvalidArgs);
  EXPECT_NE(tooBig.error().message.find("0 to 100"), std::string::npos);
  EXPECT_EQ(state()["amount"], 42);

  auto name = element(ATSPI_ROLE_TEXT, "Name");
  ASSERT_TRUE(a11y::setValue(name.get(), "Grace Hopper").has_value());
  EXPECT_TRUE(stateBecomes("name", "Grace Hopper"));
}

// A missing option gives kNotFound with the options listed in order. In the list box the name
// matches regardless of case.
TEST_F(ActionsTest, SelectAnOptionByNameOrTheOptionItself) {
  auto color = element(ATSPI_ROLE_COMBO_BOX, "Color");
  auto picked = a11y::select(color.get(), "Blue");
  ASSERT_TRUE(picked.has_value()) << picked.error().message;
  EXPECT_TRUE(stateBecomes("color", "Blue"));
  EXPECT_EQ(picked->at("value"), "Blue");

  auto missing = a11y::select(color.get(), "Purple");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, kNotFound);
  EXPECT_NE(missing.error().message.find("Red, Green, Blue"), std::string::npos)
      << missing.error().message;

  auto items = element(ATSPI_ROLE_LIST_BOX, "Items");
  ASSERT_TRUE(a11y::select(items.get(), "item 5").has_value());  // any case
  EXPECT_TRUE(stateBecomes("item", "Item 5"));
  // An option selects itself in its container: a list row, a tree row, a combo box's item.
  struct Option {
    AtspiRole role;
    std::string name;
    std::string key;
  };
  const Option options[] = {{ATSPI_ROLE_LIST_ITEM, "Item 7", "item"},
                            {ATSPI_ROLE_TABLE_CELL, "Vegetables", "selected"},
                            {ATSPI_ROLE_MENU_ITEM, "Green", "color"}};
  for (const Option& o : options) {
    SCOPED_TRACE(o.name);
    auto option = element(o.role, o.name);
    // An empty value asks the option to select itself. The key names where the app records that
    // container's choice, which is "selected" for the tree.
    auto done = a11y::select(option.get(), "");
    ASSERT_TRUE(done.has_value()) << done.error().message;
    EXPECT_TRUE(stateBecomes(o.key, json::string(o.name)));
  }
}

// Item 1 starts at the top, so scrolling up moves nothing and answers with a note; scrolling down
// three steps moves the list's scroll bar.
TEST_F(ActionsTest, ScrollMovesTheListsScrollBarAndStopsAtTheEnd) {
  auto row = element(ATSPI_ROLE_LIST_ITEM, "Item 1");
  auto top = a11y::scroll(row.get(), a11y::Direction::kUp, 3);
  ASSERT_TRUE(top.has_value()) << top.error().message;
  EXPECT_TRUE(top->contains("note"));

  auto down = a11y::scroll(row.get(), a11y::Direction::kDown, 3);
  ASSERT_TRUE(down.has_value()) << down.error().message;
  ASSERT_TRUE(eventually([&] { return state()["list_scroll"].to_number<double>() > 0; }));
  // The app writes whole pixels.
  EXPECT_NEAR(down->at("value").to_number<double>(), state()["list_scroll"].to_number<double>(),
              1.0);
}

// scrollTo has to move the list to show Item 45. A second call finds the row already in view and
// answers with a note.
TEST_F(ActionsTest, ScrollToBringsARowIntoView) {
  auto row = element(ATSPI_ROLE_LIST_ITEM, "Item 45");
  auto done = a11y::scrollTo(row.get());
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_TRUE(eventually([&] { return state()["list_scroll"].to_number<double>() > 0; }));
  auto again = a11y::scrollTo(row.get());
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->contains("note"));
}

TEST_F(ActionsTest, FocusMovesTheKeyboardFocus) {
  auto name = element(ATSPI_ROLE_TEXT, "Name");
  auto done = a11y::focus(name.get());
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(done->at("focused"), true);
  EXPECT_TRUE(stateBecomes("focus", "Name"));
}

using Act = std::function<a11y::ActionResult(AtspiAccessible*)>;

// Each element lacks the action asked of it. The failure must say so with code kActionFailed,
// check kCheckSupportedAction and kNotDelivered, plus a message naming the reason, such as the
// actions a button does offer.
TEST_F(ActionsTest, ElementsWithoutTheActionFailWithSupportedAction) {
  struct Case {
    std::string what;
    AtspiRole role;
    std::string name;
    Act act;
    std::string says;
  };
  const Case cases[] = {
      {"click a label", ATSPI_ROLE_LABEL, "Status",
       [](auto* e) { return a11y::click(e, a11y::ClickKind::kSingle); }, "has no click action"},
      {"right-click a button", ATSPI_ROLE_PUSH_BUTTON, "Say Hello",
       [](auto* e) { return a11y::click(e, a11y::ClickKind::kRight); }, "(it offers: click)"},
      {"triple-click a button", ATSPI_ROLE_PUSH_BUTTON, "Say Hello",
       [](auto* e) { return a11y::click(e, a11y::ClickKind::kTriple); }, "no text"},
      {"type into a label", ATSPI_ROLE_LABEL, "Status",
       [](auto* e) { return a11y::type(e, "x", 0ms); }, "not editable"},
      {"check a button", ATSPI_ROLE_PUSH_BUTTON, "Say Hello",
       [](auto* e) { return a11y::setChecked(e, a11y::CheckGoal::kCheck); }, "cannot be checked"},
      {"expand a check box", ATSPI_ROLE_CHECK_BOX, "Subscribe",
       [](auto* e) { return a11y::setExpanded(e, true); }, "cannot be expanded"},
      {"set a label's value", ATSPI_ROLE_LABEL, "Status",
       [](auto* e) { return a11y::setValue(e, "3"); }, "no value"},
      {"focus a label", ATSPI_ROLE_LABEL, "Status", [](auto* e) { return a11y::focus(e); },
       "cannot take the keyboard focus"},
      {"scroll a window without scroll bars", ATSPI_ROLE_PUSH_BUTTON, "Say Hello",
       [](auto* e) { return a11y::scroll(e, a11y::Direction::kDown, 1); }, "no scroll bar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto target = element(c.role, c.name);
    ASSERT_TRUE(target);
    auto done = c.act(target.get());
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().code, kActionFailed);
    EXPECT_EQ(done.error().check, kCheckSupportedAction);
    EXPECT_EQ(done.error().delivery, kNotDelivered);
    EXPECT_NE(done.error().message.find(c.says), std::string::npos) << done.error().message;
  }
  // After all the failed calls the app still shows its starting state, so none of them reached it.
  const json::object after = state();
  EXPECT_EQ(after.at("status"), "Ready");
  EXPECT_EQ(after.at("subscribed"), false);
}

// The app is killed and reaped before the calls, so the accessibles fetched earlier point at a
// process that no longer exists. The test accepts either kAppNotFound or kElementGone.
TEST_F(ActionsTest, AnAppThatQuitBeforeTheCallIsReportedNotCrashedOn) {
  auto button = element(ATSPI_ROLE_PUSH_BUTTON, "Say Hello");
  auto box = element(ATSPI_ROLE_CHECK_BOX, "Subscribe");
  app_->kill();
  ASSERT_TRUE(app_->wait().has_value());
  for (auto* target : {button.get(), box.get()}) {
    auto clicked = a11y::click(target, a11y::ClickKind::kSingle);
    ASSERT_FALSE(clicked.has_value());
    EXPECT_TRUE(clicked.error().code == kAppNotFound || clicked.error().code == kElementGone)
        << clicked.error().code << ": " << clicked.error().message;
  }
  auto checked = a11y::setChecked(box.get(), a11y::CheckGoal::kToggle);
  ASSERT_FALSE(checked.has_value());
  EXPECT_TRUE(checked.error().code == kAppNotFound || checked.error().code == kElementGone)
      << checked.error().code << ": " << checked.error().message;
}

TEST_F(ActionsTest, AnAppQuittingWhileTypingStopsTheTypingWithAPreciseFailure) {
  auto name = element(ATSPI_ROLE_TEXT, "Name");
  // The killer waits until the first characters show in the state, then kills the app while the
  // paced typing is still going. At 150 ms a step, the 24 characters take over three seconds.
  std::thread killer([&] {
    eventually([&] { return !state()["name"].as_string().empty(); });
    app_->kill();
  });
  auto typed = a11y::type(name.get(), "a long line typed slowly", 150ms);
  // Joined before the checks, so the kill has happened whatever typing returned.
  killer.join();
  ASSERT_FALSE(typed.has_value());
  EXPECT_TRUE(typed.error().code == kAppNotFound || typed.error().code == kElementGone)
      << typed.error().code << ": " << typed.error().message;
  // Part of the text reached the app, so the failure counts the characters typed and marks
  // delivery as unknown rather than not delivered.
  EXPECT_NE(typed.error().message.find("characters typed"), std::string::npos);
  EXPECT_EQ(typed.error().delivery, kDeliveryUnknown);
}

// SIGSTOP freezes the app without ending it, so the click runs into the suite's two-second limit.
// SIGCONT is sent before any ASSERT can return early, so TearDown never meets a stopped app. The
// pid is the root's, the keeper's child, not app_'s own.
TEST_F(ActionsTest, AnAppThatDoesNotAnswerIsToldApartFromOneThatQuit) {
  auto button = element(ATSPI_ROLE_PUSH_BUTTON, "Say Hello");
  const auto pid = static_cast<pid_t>(atspi_accessible_get_process_id(root_.get(), nullptr));
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  auto clicked = a11y::click(button.get(), a11y::ClickKind::kSingle);
  ::kill(pid, SIGCONT);
  ASSERT_FALSE(clicked.has_value());
  EXPECT_EQ(clicked.error().code, kActionFailed) << clicked.error().message;
  EXPECT_NE(clicked.error().message.find("did not answer"), std::string::npos)
      << clicked.error().message;
  // check stays empty because the button does offer the action.
  EXPECT_TRUE(clicked.error().check.empty()) << "a busy app is not one without the action";
}

// The tools, from a ref that desktop_find handed out to the answer the app relies on.
class ActionToolsOnRefs : public ActionsTest {
 protected:
  // Looks the tool up by name among the action tools and the tree tools, and calls its handler
  // with this test's World. An unknown name fails the test and returns a kInternal error.
  Outcome call(std::string_view tool, const json::object& args) {
    for (auto tools : {actionTools(), treeTools()})
      for (const ToolDef& t : tools)
        if (t.name == tool) return t.handler(world_, args);
    ADD_FAILURE() << "no tool " << tool;
    return std::unexpected(fail(kInternal, "no tool"));
  }

  // Polls desktop_find on the test app for this role and name and takes the first match's ref_id.
  // If none turns up, it records a failure and returns an empty string.
  std::string refOf(std::string_view role, std::string_view name) {
    std::string ref;
    eventually([&] {
      Outcome found =
          call("desktop_find", {{"app", "gtk-testapp"}, {"role", role}, {"name", name}});
      if (!found || found->data.at("matches").as_array().empty()) return false;
      ref = found->data.at("matches").at(0).at("ref_id").as_string();
      return true;
    });
    EXPECT_FALSE(ref.empty()) << "desktop_find found no " << role << " " << name;
    return ref;
  }

  // One World per test, so a ref handed out by desktop_find is resolved by the action tools in
  // that same World.
  World world_{EngineConfig{}};
};

TEST_F(ActionToolsOnRefs, AnswerNamesTheElementItsAppAndItsStateAfter) {
  struct Case {
    std::string tool;
    std::string role;
    std::string name;
    json::object args;
    std::string stateKey;  // the app's own record of the change
    json::value stateWant;
    std::string dataKey;  // the answer's record of it
    json::value dataWant;
  };
  // The cases run in order on one app: desktop_clear empties the Name field that desktop_type
  // filled, and set_value's answer carries 7 as a double.
  const Case cases[] = {
      {"desktop_click", "button", "Say Hello", {}, "status", "Hello!", "role", "button"},
      {"desktop_check", "check box", "Subscribe", {}, "subscribed", true, "checked", true},
      {"desktop_type", "text", "Name", {{"text", "Ada"}}, "name", "Ada", "text", "Ada"},
      {"desktop_set_value", "spin button", "Amount", {{"value", 7}}, "amount", 7, "value", 7.0},
      {"desktop_select",
       "combo box",
       "Color",
       {{"value", "Green"}},
       "color",
       "Green",
       "value",
       "Green"},
      {"desktop_focus", "spin button", "Amount", {}, "focus", "Amount", "focused", true},
      {"desktop_clear", "text", "Name", {}, "name", "", "text", ""},
      {"desktop_select",
       "list box",
       "Items",
       {{"value", "Item 5"}},
       "item",
       "Item 5",
       "value",
       "Item 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.name);
    const std::string ref = refOf(c.role, c.name);
    json::object args = c.args;
    args["ref_id"] = ref;
    Outcome done = call(c.tool, args);
    ASSERT_TRUE(done.has_value()) << done.error().code << ": " << done.error().message;
    const json::object& data = done->data.as_object();
    // Whatever the tool, every answer names the ref it acted on, the app and the element's name.
    EXPECT_EQ(data.at("ref_id"), json::string(ref));
    EXPECT_EQ(data.at("app"), "gtk-testapp");
    EXPECT_EQ(data.at("name"), json::string(c.name));
    EXPECT_EQ(data.at(c.dataKey), c.dataWant) << json::serialize(data);
    EXPECT_TRUE(stateBecomes(c.stateKey, c.stateWant)) << json::serialize(state());
  }
}

// The label's failure is checked in the envelope text, where the code and the check appear as
// strings.
TEST_F(ActionToolsOnRefs, FailuresReachTheEnvelopeWithTheirCheck) {
  Outcome label = call("desktop_click", {{"ref_id", refOf("label", "Status")}});
  ASSERT_FALSE(label.has_value());
  const std::string envelope = envelopeText("desktop_click", label);
  EXPECT_NE(envelope.find(R"("code":"ACTION_FAILED")"), std::string::npos) << envelope;
  EXPECT_NE(envelope.find(R"("check":"supported_action")"), std::string::npos) << envelope;
  EXPECT_NE(envelope.find("has no click action"), std::string::npos) << envelope;

  // The ref is taken while the app is alive; after the kill, the same ref must fail as app or
  // element gone.
  const std::string hello = refOf("button", "Say Hello");
  app_->kill();
  ASSERT_TRUE(app_->wait().has_value());
  Outcome gone = call("desktop_click", {{"ref_id", hello}});
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().code == kAppNotFound || gone.error().code == kElementGone)
      << gone.error().code << ": " << gone.error().message;
}

// The tools read their arguments before they touch the desktop.
TEST(ActionToolsTest, ArgumentsAreCheckedBeforeTheBus) {
  // No app runs here: each case fails on its arguments first, so "@s1:e1" never has to resolve.
  World world(EngineConfig{});
  auto tool = [](std::string_view name) -> const ToolDef* {
    for (const ToolDef& t : actionTools())
      if (t.name == name) return &t;
    return nullptr;
  };
  struct Case {
    std::string_view tool;
    std::string args;
    std::string says;
  };
  const Case cases[] = {
      {"desktop_click", R"({})", "ref_id is missing"},
      {"desktop_click", R"({"ref_id":7})", "ref_id must be a string"},
      {"desktop_type", R"({"ref_id":"@s1:e1"})", "text is missing"},
      {"desktop_type", R"({"ref_id":"@s1:e1","text":"x","interval_ms":-5})", "interval_ms"},
      {"desktop_scroll", R"({"ref_id":"@s1:e1","direction":"sideways"})", "direction must be"},
      {"desktop_scroll", R"({"ref_id":"@s1:e1","amount":0})", "amount"},
      {"desktop_set_value", R"({"ref_id":"@s1:e1"})", "value is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args);
    const ToolDef* def = tool(c.tool);
    ASSERT_NE(def, nullptr);
    Outcome out = def->handler(world, json::parse(c.args).as_object());
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().code, kInvalidArgs);
    EXPECT_NE(out.error().message.find(c.says), std::string::npos) << out.error().message;
  }
  // Every action tool name listed must be registered in actionTools.
  for (std::string_view name :
       {"desktop_click", "desktop_double_click", "desktop_triple_click", "desktop_right_click",
        "desktop_focus", "desktop_clear", "desktop_type", "desktop_scroll", "desktop_scroll_to",
        "desktop_set_value", "desktop_select", "desktop_toggle", "desktop_check", "desktop_uncheck",
        "desktop_expand", "desktop_collapse"})
    EXPECT_NE(tool(name), nullptr) << name;
}

}  // namespace
}  // namespace qb::agentdesktop
