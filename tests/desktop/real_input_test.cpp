// Real keyboard and mouse input on macOS and Windows, driven on any system by name with the
// stand-in engine and a scripted desktop: waiting for the person to pause, bringing the target
// to the front and putting the previous window back, screen points checked against their
// window, the fall-back to real input when the background attempt needs the foreground, and
// the permission-prompt gate.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <mutex>
#include <thread>

#include "desktop/grants.hpp"
#include "desktop/perms/perms.hpp"
#include "stand_in_control.hpp"

namespace qb::desktop {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using platform::FrontInfo;
using platform::PointOwner;
using Steady = std::chrono::steady_clock;
using Idle = Result<std::chrono::milliseconds>;

// Ends with a space because the code under test appends a parenthesised reason. The tests expect
// either "(waited 0.3 s for a 1.2 s pause)" or the note that a key came in while the target was
// brought forward.
constexpr std::string_view kTyping =
    "someone is typing or clicking on this computer right now, so no keys were sent; try again in "
    "a moment ";
// Expected whenever humanIdle answers with a failure, both before the wait and inside the gate.
// The front test also compares against it to tell which refusals happened after the target was
// already in front.
constexpr std::string_view kIdleUnreadable =
    "could not check whether someone is using the keyboard or mouse, so no keys were sent";
// Expected only on Linux, where a refusal that needs the foreground cannot fall back to real
// input.
constexpr std::string_view kRealInputElsewhere =
    "real keyboard and mouse input works on macOS and Windows only; use the accessibility actions "
    "(without headed)";
// Expected both for a click on a button that grants access and for any key sent to the prompt,
// whichever button would take it.
constexpr std::string_view kGrantBlocked =
    "a button or key that grants access in a macOS permission prompt has to be pressed by the "
    "person; click a refusing button such as Don't Allow instead (keys are not sent to this "
    "prompt)";

// Builds the answer for one look at the front. With the default empty owners list, the front app
// has no other window owners. The prompt case passes "UserNotificationCenter" among the owners.
FrontInfo appInFront(int pid, std::string name, std::vector<std::string> owners = {}) {
  FrontInfo f;
  f.pid = pid;
  f.name = std::move(name);
  f.owners = std::move(owners);
  return f;
}
// The stand-in's gedit (its only window is w-4101) and two other apps.
const FrontInfo kGedit = appInFront(4101, "gedit");
// Notes (pid 500) is the usual previous front app. The tests expect activated() to be {500} when
// it is put back.
const FrontInfo kNotes = appInFront(500, "Notes");
// Finder is used as an app that takes the front and keeps it, because the last scripted answer
// repeats.
const FrontInfo kFinder = appInFront(600, "Finder");

// Which desktop checks this build has.
struct Has {
  // Each flag set to false makes ops() leave the matching DesktopOps member unset, so the code
  // under test sees that check as absent in this build.
  bool front = true;
  bool idle = true;
  bool pointAt = true;
  bool activate = true;
};

// The person's desktop as the gates see it. Answers given as lists are taken in order and the
// last one repeats.
class Desk {
 public:
  // desk_ belongs to the fixture and outlives the TearDown/SetUp pairs the tests run, so each case
  // calls this to drop the answers and records left by the previous case. The point owner goes
  // back to gedit (pid 4101), so point checks pass unless a case says otherwise.
  void reset() {
    std::lock_guard lock(mu_);
    fronts_.clear();
    nextFront_ = 0;
    idles_.clear();
    nextIdle_ = 0;
    idleFn_ = nullptr;
    owner_ = PointOwner{.pid = 4101, .owner = "gedit"};
    activated_.clear();
    frontTimes_.clear();
    idleReads_ = 0;
  }
  // Restarts the sequence at the first answer, so a test can feed the same list again for a second
  // call.
  void fronts(std::vector<Result<FrontInfo>> answers) {
    std::lock_guard lock(mu_);
    fronts_ = std::move(answers);
    nextFront_ = 0;
  }
  // Also clears any idle function, so the list takes over again. Calling this after idleFn()
  // therefore discards that function.
  void idles(std::vector<Idle> answers) {
    std::lock_guard lock(mu_);
    idles_ = std::move(answers);
    nextIdle_ = 0;
    idleFn_ = nullptr;
  }
  // While set, the function answers every idle read in place of the list.
  void idleFn(std::function<Idle()> fn) {
    std::lock_guard lock(mu_);
    idleFn_ = std::move(fn);
  }
  void pointOwner(Result<PointOwner> owner) {
    std::lock_guard lock(mu_);
    owner_ = std::move(owner);
  }
  // Returns a copy taken under the lock, listing the pids passed to activate in call order.
  std::vector<int> activated() const {
    std::lock_guard lock(mu_);
    return activated_;
  }
  // One entry per front() read. Tests count these entries, and use the last one as the moment just
  // after keys went out.
  std::vector<Steady::time_point> frontTimes() const {
    std::lock_guard lock(mu_);
    return frontTimes_;
  }
  int idleReads() const {
    std::lock_guard lock(mu_);
    return idleReads_;
  }

  // The lambdas capture this, so the Desk must outlive the returned DesktopOps. desk_ is a fixture
  // member and lives as long as the control started with these ops.
  DesktopOps ops(Has has) {
    DesktopOps o;
    if (has.front) {
      o.front = [this]() -> Result<FrontInfo> {
        std::lock_guard lock(mu_);
        frontTimes_.push_back(Steady::now());
        // With no scripted answers, front() returns an empty FrontInfo. The "nothing is in front"
        // case shows that the gate reads this as another app in front.
        if (fronts_.empty()) return FrontInfo{};
        // The index is clamped, so the last answer repeats. For example, {kNotes, kFinder} answers
        // Notes, then Finder, then Finder on every later look.
        return fronts_[std::min(nextFront_++, fronts_.size() - 1)];
      };
    }
    if (has.idle) {
      o.humanIdle = [this]() -> Idle {
        // fn is copied under the lock and then called after the lock is released. fn runs test
        // code, and std::mutex is not recursive, so running it while holding mu_ would deadlock if
        // it ever touched the Desk.
        std::function<Idle()> fn;
        {
          std::lock_guard lock(mu_);
          ++idleReads_;
          fn = idleFn_;
          if (!fn) {
            // With nothing scripted, the idle time is 10 s. That is longer than the 1.2 s pause
            // the fixture asks for, so the wait passes at once.
            if (idles_.empty()) return std::chrono::milliseconds(10s);
            return idles_[std::min(nextIdle_++, idles_.size() - 1)];
          }
        }
        return fn();
      };
    }
    if (has.pointAt) {
      // The coordinates are ignored and every point reports the same owner. The bounds refusals in
      // the point tests therefore come from the window list, not from this check.
      o.pointAt = [this](double, double) -> Result<PointOwner> {
        std::lock_guard lock(mu_);
        return owner_;
      };
    }
    if (has.activate) {
      // Only records the pid and always succeeds, so tests check restoration purely through
      // activated().
      o.activate = [this](const FrontInfo& f) -> Status {
        std::lock_guard lock(mu_);
        activated_.push_back(f.pid);
        return {};
      };
    }
    return o;
  }

 private:
  // Declared mutable so the const getters can lock it.
  mutable std::mutex mu_;
  std::vector<Result<FrontInfo>> fronts_;
  std::size_t nextFront_ = 0;
  std::vector<Idle> idles_;
  std::size_t nextIdle_ = 0;
  std::function<Idle()> idleFn_;
  // Matches gedit's pid in kGedit, so by default the top window at any point belongs to the target
  // app.
  Result<PointOwner> owner_ = PointOwner{.pid = 4101, .owner = "gedit"};
  std::vector<int> activated_;
  std::vector<Steady::time_point> frontTimes_;
  int idleReads_ = 0;
};

class RealInputTest : public StandInControl {
 protected:
  // Installs the desk's ops and short timings before start. The code under test waits at most 300
  // ms for the person to be idle 1200 ms, reads the idle time every 20 ms, and looks at the front
  // every 10 ms. The refusal messages show these values, for example "waited 0.3 s for a 1.2 s
  // pause".
  void startOn(Os os, Has has = {}) {
    tweak_ = [this, has](ControlConfig& c) {
      c.pipeline.ops = desk_.ops(has);
      c.pipeline.humanWait = 300ms;
      c.pipeline.humanQuiet = 1200ms;
      c.pipeline.humanPoll = 20ms;
      c.pipeline.frontPoll = 10ms;
    };
    start(true, os);
  }
  // Whether a tool was sent to a real-input engine.
  bool sentReal(std::string_view tool) const {
    // Engine calls that went to the real-input engine show up in toolNames() with a trailing "+",
    // for example "desktop_press+".
    const auto names = toolNames();
    return std::ranges::find(names, std::string(tool) + "+") != names.end();
  }
  // A ref to gedit's "Save" button (e3) from a fresh snapshot.
  std::string saveRef() {
    // A fresh snapshot is needed because the ref embeds the snapshot_id, in the form
    // "@<snapshot_id>:e3".
    const CallResult snap = call("desktop_snapshot", R"({"app":"gedit"})");
    EXPECT_TRUE(snap.ok) << snap.error << " " << snap.message;
    // On a failed snapshot the test still gets a well-formed ref, so it goes on and fails at the
    // later call rather than throwing here.
    if (!snap.ok) return "@none:e3";
    return "@" + std::string(data(snap).at("snapshot_id").as_string()) + ":e3";
  }

  Desk desk_;
};

// headed asks for real keys. cmd+s is sent to gedit, whose window the desk reports as pid 4101.
constexpr std::string_view kMacPress = R"({"app":"gedit","combo":"cmd+s","headed":true})";

TEST_F(RealInputTest, KeysWaitForThePersonToPause) {
  struct Case {
    const char* name;
    std::vector<Idle> idles;
    const char* error;
    std::string message;
  };
  // {0ms} repeats, so the person never pauses within the 300 ms wait. {0ms, 1300ms, 10s} reaches
  // 1300 ms, which is at least the 1200 ms pause, on the second read. A failure reads as
  // engine_failed.
  const Case cases[] = {
      {"typing for the whole wait",
       {0ms},
       "tool_denied",
       std::string(kTyping) + "(waited 0.3 s for a 1.2 s pause)"},
      {"a pause comes before the wait ends", {0ms, 1300ms, 10s}, "", ""},
      {"the idle time cannot be read",
       {fail("no idle")},
       "engine_failed",
       std::string(kIdleUnreadable)},
  };
  // One start serves all cases, because only the desk answers change between them.
  startOn(Os::kDarwin);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desk_.reset();
    desk_.fronts({kGedit});
    desk_.idles(c.idles);
    const auto before = toolNames();
    const CallResult r = call("desktop_press", kMacPress);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.message, c.message);
    const auto after = toolNames();
    if (r.ok) {
      EXPECT_EQ(after.back(), "desktop_press+");
    } else {
      // A refused press leaves exactly one new engine call, the app lookup, and nothing that
      // reached an engine for keys.
      ASSERT_EQ(after.size(), before.size() + 1) << "only the target check ran";
      EXPECT_EQ(after.back(), "desktop_list_apps");
    }
    if (r.error == "tool_denied") {
      // At least two reads show that the wait polled again before giving up, rather than refusing
      // on the first busy answer.
      EXPECT_GE(desk_.idleReads(), 2) << "it looked again";
    }
  }
}

// The first press is only there to produce the app's own input. Its last front look marks when
// those keys went out. The second press then sees an idle time measured from a chosen "last input"
// moment.
TEST_F(RealInputTest, InputTheAppSentItselfIsNotThePersonTyping) {
  struct Case {
    const char* name;
    std::chrono::milliseconds afterOwn;  // when the last input came, after the app's own
    bool passes;
  };
  for (const Case& c : {Case{"at the end of the app's own input", 0ms, true},
                        Case{"350 ms after the app's own input", 350ms, false}}) {
    SCOPED_TRACE(c.name);
    // Restarting the fixture gives each case its own engine and tool log. desk_ survives this, so
    // it is reset just after.
    TearDown();
    SetUp();
    startOn(Os::kDarwin);
    desk_.reset();
    // Notes first, then gedit, makes the press bring gedit forward and remember Notes as the
    // previous front.
    desk_.fronts({kNotes, kGedit});
    ASSERT_TRUE(call("desktop_press", kMacPress).ok);
    // The last look at the front happened just after the keys went out.
    const Steady::time_point ownEnd = desk_.frontTimes().back();
    // Lets real time pass beyond the chosen last-input moment, so the idle times measured below
    // are at least 50 ms.
    std::this_thread::sleep_for(c.afterOwn + 50ms);
    const Steady::time_point last = ownEnd + c.afterOwn;
    int reads = 0;
    desk_.idleFn([&]() -> Idle {
      // The first read always reports the time since `last`. In the passing case every later read
      // reports 10 s. In the failing case the reads keep growing from about 400 ms and stay under
      // 1.2 s for the 300 ms wait, so the press is refused.
      if (reads++ > 0 && c.passes) return std::chrono::milliseconds(10s);
      return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - last);
    });
    // The first press used up the list. Left alone it would repeat gedit, so the second press
    // would skip the bring-forward path. Feeding the list again restarts at Notes.
    desk_.fronts({kNotes, kGedit});
    const CallResult r = call("desktop_press", kMacPress);
    EXPECT_EQ(r.ok, c.passes) << r.message;
    if (!c.passes) {
      EXPECT_EQ(r.message, std::string(kTyping) + "(waited 0.3 s for a 1.2 s pause)");
    }
  }
}

TEST_F(RealInputTest, TheKeyGateSendsNothingUntilTheTargetIsInFront) {
  // 70 characters, so the expected message shows the cut to 60.
  const std::string longName(70, 'x');
  struct Case {
    const char* name;
    std::string script;
    std::vector<Result<FrontInfo>> fronts;
    std::vector<Idle> idles;
    Has has;
    const char* error;
    std::string message;
    const char* engineCode;
  };
  // gedit's only window reports pid 0, which the gate treats as no window on screen.
  const std::string noProcess = R"({"windows":[{"id":"w-4101","title":"t","app_name":"gedit",
      "pid":0,"visible":true,"is_focused":true,"bounds":{"x":0,"y":0,"width":9,"height":9}}]})";
  // Both the headed focus and the headed launch fail, so the engine's WINDOW_NOT_FOUND answer is
  // what comes back.
  const std::string focusRefused =
      R"({"tools":{"desktop_focus_window@headed":{"error":"WINDOW_NOT_FOUND"},
                   "desktop_launch@headed":{"error":"APP_NOT_FOUND"}}})";
  // In each fronts list, the first answer is the previous front and later answers are looks after
  // bringing gedit forward. For the idle lists, 10s lets the wait pass, and the second answer is
  // read inside the gate.
  const Case cases[] = {
      {"a build without the front check",
       "{}",
       {kGedit},
       {},
       Has{.front = false},
       "tool_denied",
       "real keys are not available in this build",
       ""},
      {"an app whose windows have no process",
       noProcess,
       {kGedit},
       {},
       {},
       "tool_denied",
       "that app has no window on screen, so no keys were sent; open one first (desktop_app "
       "launch)",
       ""},
      {"another app stays in front",
       "{}",
       {kNotes, kFinder},
       {},
       {},
       "tool_denied",
       "Finder stayed in front instead of gedit, so no keys were sent. Try again",
       ""},
      {"nothing is in front",
       "{}",
       {kNotes, FrontInfo{}},
       {},
       {},
       "tool_denied",
       "another app stayed in front instead of gedit, so no keys were sent. Try again",
       ""},
      {"a long front name is cut",
       "{}",
       {kNotes, appInFront(7, longName)},
       {},
       {},
       "tool_denied",
       std::string(60, 'x') + " stayed in front instead of gedit, so no keys were sent. Try again",
       ""},
      {"a permission prompt is on screen",
       "{}",
       {kNotes, appInFront(4101, "gedit", {"gedit", "UserNotificationCenter"})},
       {},
       {},
       "blocked_app",
       "a macOS permission prompt is on screen, so no keys were sent; try again after it is "
       "answered",
       ""},
      {"the front cannot be read",
       "{}",
       {kNotes, fail("osascript failed")},
       {},
       {},
       "engine_failed",
       "could not check which app is in front, so no keys were sent",
       ""},
      {"a key comes in while the target comes forward",
       "{}",
       {kNotes, kGedit},
       {10s, 0ms},
       {},
       "tool_denied",
       std::string(kTyping) + "(a key or click came in while gedit was being brought to the front)",
       ""},
      {"the idle time goes unreadable in the gate",
       "{}",
       {kNotes, kGedit},
       {10s, fail("gone")},
       {},
       "engine_failed",
       std::string(kIdleUnreadable),
       ""},
      {"the focus is refused for want of Accessibility",
       R"({"tools":{"desktop_focus_window@headed":{"error":{"code":"PERM_DENIED",
           "message":"accessibility is off"}},"desktop_launch@headed":{"error":"APP_NOT_FOUND"}}})",
       {kNotes, kGedit},
       {},
       {},
       "perm_denied",
       std::string(kAxText),
       ""},
      {"focus and launch both refused",
       focusRefused,
       {kNotes, kGedit},
       {},
       {},
       "",
       "",
       "WINDOW_NOT_FOUND"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // The script and desk answers are set before startOn, so the first call already sees them.
    script(c.script);
    desk_.reset();
    desk_.fronts(c.fronts);
    desk_.idles(c.idles);
    startOn(Os::kDarwin, c.has);
    const CallResult r = call("desktop_press", kMacPress);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.message, c.message);
    // A non-empty engineCode means the engine's own error comes back as an ok result flagged
    // isError, not as a gate refusal.
    if (*c.engineCode) {
      EXPECT_TRUE(r.ok && r.isError);
      EXPECT_EQ(r.code, c.engineCode);
    }
    EXPECT_FALSE(sentReal("desktop_press")) << "no keys went out";
    const bool stayedBehind =
        std::string_view(c.message).find("stayed in front") != std::string_view::npos;
    // For a target that never comes forward, the desk expects six looks in all: the previous
    // front, four looks, and one more before putting the previous app back.
    if (stayedBehind) {
      EXPECT_EQ(desk_.frontTimes().size(), 6u)
          << "the previous front, four looks, and one before putting it back";
    }
    // A gate that brought the target forward and then refused still puts the previous app back.
    const bool reachedFront =
        std::string_view(c.error) == "blocked_app" ||
        std::string_view(c.message).find("came in while") != std::string::npos ||
        c.message == kIdleUnreadable;
    EXPECT_EQ(desk_.activated(), reachedFront ? std::vector<int>{500} : std::vector<int>{});
  }
}

TEST_F(RealInputTest, ARefusedFocusIsFollowedByALaunchAndAnotherFocus) {
  // The first headed focus fails and the second gets the null entry. The expected calls show the
  // sequence: focus, launch, then focus again.
  script(R"({"tools":{"desktop_focus_window@headed":[{"error":"WINDOW_NOT_FOUND"},null]}})");
  desk_.fronts({kNotes, kGedit});
  startOn(Os::kDarwin);
  const CallResult r = call(
      "desktop_press", R"({"app":"gedit","window_id":"w-4101","combo":"cmd+s","headed":true})");
  ASSERT_TRUE(r.ok) << r.error << " " << r.message;
  EXPECT_EQ(r.via, "physical");
  const std::vector<std::string> want = {
      "desktop_list_apps",     "desktop_list_windows", "desktop_focus_window+", "desktop_launch+",
      "desktop_focus_window+", "desktop_list_windows", "desktop_press+"};
  EXPECT_EQ(toolNames(), want);
  const auto calls = toolCalls();
  // The launch asks to activate gedit. The press arguments lose the headed flag, which appears
  // only in the log line checked below.
  EXPECT_EQ(calls[3].at("arguments"), json::parse(R"({"app":"gedit","activate":true})"));
  EXPECT_EQ(calls[6].at("arguments"),
            json::parse(R"({"app":"gedit","window_id":"w-4101","combo":"cmd+s"})"));
  const json::object line = json::parse(logLines().back()).as_object();
  EXPECT_EQ(line.at("headed"), true);
}

TEST_F(RealInputTest, ThePreviousWindowComesBackUnlessThePersonMovedOn) {
  // Notepad's pid 777 matches its window in windowsDesk, which is focused while gedit's window is
  // not.
  const FrontInfo notepad = appInFront(777, "Notepad");
  const std::string windowsDesk = R"({"apps":[
      {"name":"gedit","bundle_id":"org.gnome.gedit","pid":4101},
      {"name":"Notepad","bundle_id":"C:\\Windows\\notepad.exe","pid":777}],
    "windows":[
      {"id":"w-777","title":"n","app_name":"Notepad","pid":777,"visible":true,"is_focused":true,
       "bounds":{"x":0,"y":0,"width":500,"height":500}},
      {"id":"w-4101","title":"g","app_name":"gedit","pid":4101,"visible":true,"is_focused":false,
       "bounds":{"x":100,"y":80,"width":800,"height":600}}]})";
  struct Case {
    const char* name;
    Os os;
    std::vector<Result<FrontInfo>> fronts;
    Has has;
    std::vector<int> activated;
    bool focusedBack;  // the previous window was focused by its engine id
  };
  // "Moved on": the third look shows Finder, not the target, so nothing is restored. On Windows,
  // {notepad, gedit, gedit, notepad} shows Notepad back after focusing w-777, so no activate is
  // needed. {notepad, gedit} keeps repeating gedit, so activate(777) follows the focus.
  const Case cases[] = {
      {"the previous app is activated", Os::kDarwin, {kNotes, kGedit}, {}, {500}, false},
      {"the person moved on", Os::kDarwin, {kNotes, kGedit, kFinder}, {}, {}, false},
      {"the target was in front already", Os::kDarwin, {kGedit}, {}, {}, false},
      {"the previous window was a prompt",
       Os::kDarwin,
       {appInFront(88, "UserNotificationCenter"), kGedit},
       {},
       {},
       false},
      {"no way to bring a window back",
       Os::kDarwin,
       {kNotes, kGedit},
       Has{.activate = false},
       {},
       false},
      {"Windows focuses the previous window again",
       Os::kWindows,
       {notepad, kGedit, kGedit, notepad},
       {},
       {},
       true},
      {"Windows activates when the focus did not bring it back",
       Os::kWindows,
       {notepad, kGedit},
       {},
       {777},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.os == Os::kWindows) script(windowsDesk);
    desk_.reset();
    desk_.fronts(c.fronts);
    startOn(c.os, c.has);
    const CallResult r = call(
        "desktop_press", c.os == Os::kWindows ? R"({"app":"gedit","combo":"ctrl+s"})" : kMacPress);
    ASSERT_TRUE(r.ok) << r.error << " " << r.message;
    EXPECT_EQ(r.via, "physical");
    EXPECT_EQ(desk_.activated(), c.activated);
    const auto calls = toolCalls();
    // Detects putting Notepad's window back by its engine id w-777, with the app name alongside.
    const bool back = std::ranges::any_of(calls, [](const json::object& call) {
      return call.at("tool") == "desktop_focus_window" &&
             call.at("arguments") == json::parse(R"({"window_id":"w-777","app":"Notepad"})");
    });
    EXPECT_EQ(back, c.focusedBack);
    // When the previous window is focused back, that focus is the final engine call. Otherwise the
    // press itself is the final call.
    EXPECT_EQ(calls.back().at("tool"), c.focusedBack ? "desktop_focus_window" : "desktop_press");
  }
}

TEST_F(RealInputTest, ScreenPointsMustLandInTheirWindowOnTop) {
  // 150,100 lies inside gedit's bounds, which are x 100 to 900 and y 80 to 680.
  const std::string click = R"({"xy":"150,100","app":"gedit","window_id":"w-4101"})";
  const std::string offScreen = R"({"windows":[{"id":"w-4101","title":"t","app_name":"gedit",
      "pid":4101,"visible":false,"bounds":{"x":100,"y":80,"width":800,"height":600}}]})";
  const std::string noBounds = R"({"windows":[{"id":"w-4101","title":"t","app_name":"gedit",
      "pid":4101,"visible":true}]})";
  // The first window list is the default one. The second answer gives w-4101 to a different app
  // name, and the code refuses it as blocked_app.
  const std::string listedAsKeychain = R"({"tools":{"desktop_list_windows":[null,{"data":{
      "windows":[{"id":"w-4101","title":"t","app_name":"Keychain Access","pid":4101,
      "visible":true,"bounds":{"x":100,"y":80,"width":800,"height":600}}]}}]}})";
  const std::string notOnScreen =
      "that window is not on screen; bring it up with desktop_app launch (activate) or "
      "desktop_focus_window, then list the windows again";
  struct Case {
    const char* name;
    const char* tool;
    std::string args;
    std::string script;
    Result<PointOwner> owner;
    Has has;
    const char* error;
    std::string message;
  };
  const PointOwner gedit{.pid = 4101, .owner = "gedit"};
  // The bounds cases show that the left and top edges are inside the window but the right and
  // bottom edges are not: 99 fails, 900 fails, and y 680.25 fails. For a drag, both ends are
  // checked.
  const Case cases[] = {
      {"a build without the point check", "desktop_mouse_click", click, "{}", gedit,
       Has{.pointAt = false}, "tool_denied", "screen coordinates are not available in this build"},
      {"another app's window",
       "desktop_mouse_click",
       R"({"xy":"150,100","app":"gedit","window_id":"w-4103"})",
       "{}",
       gedit,
       {},
       "unknown_ref",
       "window_id is not a window of this app. Use only ids from desktop_list_windows"},
      {"a window the list gives to a blocked app",
       "desktop_mouse_click",
       click,
       listedAsKeychain,
       gedit,
       {},
       "blocked_app",
       "this window belongs to a blocked app"},
      {"a hidden window",
       "desktop_mouse_click",
       click,
       offScreen,
       gedit,
       {},
       "tool_denied",
       notOnScreen},
      {"a window without bounds",
       "desktop_mouse_click",
       click,
       noBounds,
       gedit,
       {},
       "tool_denied",
       notOnScreen},
      {"left of the window",
       "desktop_mouse_click",
       R"({"xy":"99,100","app":"gedit","window_id":"w-4101"})",
       "{}",
       gedit,
       {},
       "tool_denied",
       "the point 99,100 is outside that window (x 100~900, y 80~680, screen points)"},
      {"on the right edge",
       "desktop_mouse_move",
       R"({"xy":"900,100","app":"gedit","window_id":"w-4101"})",
       "{}",
       gedit,
       {},
       "tool_denied",
       "the point 900,100 is outside that window (x 100~900, y 80~680, screen points)"},
      {"the end of a drag below the window",
       "desktop_drag",
       R"({"from_xy":"150,100","to_xy":"150.5,680.25","app":"gedit","window_id":"w-4101"})",
       "{}",
       gedit,
       {},
       "tool_denied",
       "the point 150.5,680.25 is outside that window (x 100~900, y 80~680, screen points)"},
      {"the screen cannot be read",
       "desktop_mouse_click",
       click,
       "{}",
       fail("no answer"),
       {},
       "engine_failed",
       "could not check what is on screen at 150,100"},
      {"a blocked app on top",
       "desktop_mouse_click",
       click,
       "{}",
       PointOwner{.pid = 9, .owner = "System Settings"},
       {},
       "blocked_app",
       "a blocked app's window is on top at 150,100"},
      {"a permission prompt on top",
       "desktop_mouse_wheel",
       R"({"x":150,"y":100,"dy":3,"app":"gedit","window_id":"w-4101"})",
       "{}",
       PointOwner{.pid = 9, .owner = "UserNotificationCenter"},
       {},
       "blocked_app",
       "a blocked app's window is on top at 150,100"},
      {"another app on top",
       "desktop_mouse_click",
       click,
       "{}",
       PointOwner{.pid = 9, .owner = "Finder"},
       {},
       "tool_denied",
       "a window of Finder is on top at 150,100; act on a ref from desktop_snapshot instead"},
      {"an unnamed window on top",
       "desktop_hover",
       click,
       "{}",
       PointOwner{.pid = 9},
       {},
       "tool_denied",
       "another window is on top at 150,100; act on a ref from desktop_snapshot instead"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    script(c.script);
    desk_.reset();
    // The point owner is the answer every point check gets in this case.
    desk_.pointOwner(c.owner);
    startOn(Os::kDarwin, c.has);
    const CallResult r = call(c.tool, c.args);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.message, c.message);
    EXPECT_FALSE(sentReal(c.tool)) << "nothing was sent";
  }
}

TEST_F(RealInputTest, APointOnItsOwnWindowGoesAsRealInputAfterTheFocus) {
  startOn(Os::kDarwin);
  // 899.5,679.5 is just inside the right and bottom edges, which are exclusive.
  const CallResult r =
      call("desktop_mouse_click", R"({"xy":"899.5,679.5","app":"gedit","window_id":"w-4101"})");
  ASSERT_TRUE(r.ok) << r.error << " " << r.message;
  EXPECT_EQ(r.via, "physical");
  const auto calls = toolCalls();
  ASSERT_GE(calls.size(), 2u);
  // The real-input click is preceded by a focus of the exact window.
  EXPECT_EQ(calls[calls.size() - 2].at("arguments"),
            json::parse(R"({"app":"gedit","window_id":"w-4101"})"));
  EXPECT_EQ(toolNames()[calls.size() - 2], "desktop_focus_window+");
  EXPECT_EQ(calls.back().at("tool"), "desktop_mouse_click");
  // The point is sent alone, because the app and window_id were used only for that focus.
  EXPECT_EQ(calls.back().at("arguments"), json::parse(R"({"xy":"899.5,679.5"})"))
      << "the app and window stay with the app";

  // A focus the engine refuses ends the call with its answer.
  script(R"({"tools":{"desktop_focus_window@headed":{"error":"WINDOW_NOT_FOUND"}}})");
  const CallResult refused =
      call("desktop_mouse_click", R"({"xy":"150,100","app":"gedit","window_id":"w-4101"})");
  EXPECT_TRUE(refused.ok && refused.isError);
  EXPECT_EQ(refused.code, "WINDOW_NOT_FOUND");
}

TEST_F(RealInputTest, OnWindowsPointsAreRefusedAndRefsGoAsRealInput) {
  // The real-input engine takes the refs of its twin.
  script(R"({"tools":{"desktop_hover@headed":{"ok":true},"desktop_drag@headed":{"ok":true}}})");
  startOn(Os::kWindows);
  struct Case {
    const char* tool;
    const char* args;
  };
  for (const Case& c :
       {Case{"desktop_mouse_move", R"({"xy":"150,100","app":"gedit","window_id":"w-4101"})"},
        Case{"desktop_mouse_click", R"({"xy":"150,100","app":"gedit","window_id":"w-4101"})"},
        Case{"desktop_mouse_wheel", R"({"x":150,"y":100,"app":"gedit","window_id":"w-4101"})"}}) {
    SCOPED_TRACE(c.tool);
    const CallResult r = call(c.tool, c.args);
    EXPECT_EQ(r.error, "tool_denied");
    EXPECT_EQ(r.message,
              "screen coordinates work on macOS only for now; use a ref from desktop_snapshot");
    EXPECT_FALSE(sentReal(c.tool));
  }
  const std::string ref = saveRef();
  // Swaps the final character of the e3 ref for 4, giving the drag a second element (e4) from the
  // same snapshot.
  const std::string other = ref.substr(0, ref.size() - 1) + "4";
  for (const auto& [tool, args] :
       {std::pair<std::string, std::string>{"desktop_hover", R"({"ref_id":")" + ref + R"("})"},
        {"desktop_drag", R"({"from":")" + ref + R"(","to":")" + other + R"("})"}}) {
    SCOPED_TRACE(tool);
    const CallResult r = call(tool, args);
    ASSERT_TRUE(r.ok) << r.error << " " << r.message;
    EXPECT_FALSE(r.isError);
    EXPECT_EQ(r.via, "physical");
    EXPECT_EQ(toolNames().back(), tool + "+");
  }
}

TEST_F(RealInputTest, AnInputThatNeedsTheForegroundIsRetriedAsRealInput) {
  // The background click fails with the cause "background_chord", while the headed click succeeds.
  const std::string needsFront = R"({"tools":{
      "desktop_click":{"error":{"code":"ACTION_FAILED","message":"needs focus",
                                "details":{"cause":"background_chord"}}},
      "desktop_click@headed":{"ok":true}}})";
  // The same failure, but marked as delivered, so the background answer stands and nothing is
  // retried.
  const std::string delivered = R"({"tools":{
      "desktop_click":{"error":{"code":"ACTION_FAILED","message":"needs focus",
                                "details":{"cause":"background_chord"}},
                       "disposition":{"delivery":"delivered"}}}})";
  struct Case {
    const char* name;
    Os os;
    std::string script;
    bool physicalOff;
    const char* error;
    const char* message;
    const char* via;
  };
  const Case cases[] = {
      {"macOS", Os::kDarwin, needsFront, false, "", "", "physical"},
      {"Windows", Os::kWindows, needsFront, false, "", "", "physical"},
      {"Linux", Os::kLinux, needsFront, false, "tool_denied", kRealInputElsewhere.data(), ""},
      {"real input turned off", Os::kDarwin, needsFront, true, "grant_needed",
       "the person turned this off in the Quorbel app", ""},
      {"a refusal that was delivered", Os::kDarwin, delivered, false, "", "", "background"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.physicalOff) {
      // Writes a grant that turns real input off into the fixture's directory before the control
      // starts.
      ASSERT_TRUE(saveGrant(dir(), "physical", false));
    }
    desk_.reset();
    desk_.fronts({kGedit});
    startOn(c.os);
    // The ref is taken before the script below replaces the default snapshot answer.
    const std::string ref = saveRef();
    script(c.script);
    const CallResult r = call("desktop_click", R"({"ref_id":")" + ref + R"("})");
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.via, c.via);
    EXPECT_EQ(sentReal("desktop_click"), std::string_view(c.via) == "physical");
    const json::object line = json::parse(logLines().back()).as_object();
    // Only a call that went out as real input writes a "headed" key into its log line.
    EXPECT_EQ(line.contains("headed"), std::string_view(c.via) == "physical");
  }
}

TEST_F(RealInputTest, ALaunchRefusedForStealingTheFocusIsRetriedWithoutActivating) {
  // The first launch is refused as a focus steal. The retry gets the null entry.
  const std::string steal = R"({"tools":{"desktop_launch":[{"error":{"code":"POLICY_DENIED",
      "message":"would steal focus","details":{"effect":"focus_steal"}}},null]}})";
  struct Case {
    const char* args;
    std::vector<json::value> sent;
    bool failed;
  };
  // A launch that asked to activate is retried once with the activate key removed. One that did
  // not ask is not retried, and the refusal comes back as isError.
  for (const Case& c :
       {Case{R"({"app":"gedit","activate":true})",
             {json::parse(R"({"app":"gedit","activate":true})"), json::parse(R"({"app":"gedit"})")},
             false},
        Case{R"({"app":"gedit","activate":false})",
             {json::parse(R"({"app":"gedit","activate":false})")},
             true}}) {
    SCOPED_TRACE(c.args);
    TearDown();
    SetUp();
    script(steal);
    startOn(Os::kDarwin);
    const CallResult r = call("desktop_launch", c.args);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.isError, c.failed);
    std::vector<json::value> sent;
    for (const auto& t : toolCalls())
      if (t.at("tool") == "desktop_launch") sent.push_back(t.at("arguments"));
    EXPECT_EQ(sent, c.sent);
  }
}

TEST_F(RealInputTest, AFocusThatNeedsTheForegroundIsRetriedWithRealInputOnMacAndWindows) {
  // The background focus cannot confirm the exact window, and the headed focus answers with an
  // empty object, which counts as success.
  const std::string unconfirmed = R"({"tools":{
      "desktop_focus_window":{"error":{"code":"ACTION_FAILED","message":"not confirmed",
                                       "details":{"cause":"exact_window_focus_unconfirmed"}}},
      "desktop_focus_window@headed":{}}})";
  for (Os os : {Os::kDarwin, Os::kWindows, Os::kLinux}) {
    SCOPED_TRACE(platform::osName(os));
    TearDown();
    SetUp();
    script(unconfirmed);
    startOn(os);
    const CallResult r = call("desktop_focus_window", R"({"app":"gedit"})");
    ASSERT_TRUE(r.ok) << r.error << " " << r.message;
    if (os == Os::kLinux) {
      EXPECT_TRUE(r.isError) << "the engine's first answer stands";
      EXPECT_FALSE(sentReal("desktop_focus_window"));
    } else {
      EXPECT_FALSE(r.isError);
      EXPECT_EQ(r.via, "physical");
      EXPECT_TRUE(sentReal("desktop_focus_window"));
    }
  }
}

TEST_F(RealInputTest, OnlyARefusingOrLoneHarmlessButtonOfAPermissionPromptMayBePressed) {
  const std::string prompt = "UserNotificationCenter";
  // A prompt dialog with these buttons, e1, e2, … in order.
  auto promptScript = [&](const std::vector<std::string>& titles) {
    json::array buttons;
    for (std::size_t i = 0; i < titles.size(); ++i) {
      buttons.push_back(json::object{{"role", "button"},
                                     {"name", titles[i]},
                                     {"ref_id", "@{snap}:e" + std::to_string(i + 1)}});
    }
    json::object tree{
        {"role", "window"},
        {"name", ""},
        {"children", json::array{json::object{
                         {"role", "dialog"}, {"name", "Quorbel"}, {"children", buttons}}}}};
    return json::object{
        {"apps", json::array{json::object{{"name", prompt},
                                          {"bundle_id", "com.apple.UserNotificationCenter"},
                                          {"pid", 300}},
                             json::object{{"name", "gedit"}, {"pid", 4101}}}},
        {"tools", json::object{{"desktop_snapshot",
                                json::object{{"data", json::object{{"snapshot_id", "{snap}"},
                                                                   {"app", prompt},
                                                                   {"complete", true},
                                                                   {"truncated", false},
                                                                   {"tree", tree}}}}}}}};
  };
  struct Case {
    const char* name;
    std::vector<std::string> titles;
    int press;  // which button, from 1
    bool passes;
  };
  // Only a refusing button, or a lone harmless one, may be pressed. An "Allow" is always blocked,
  // and so is an "OK" with a second button beside it. Curly quotes and a trailing ellipsis still
  // count as a refusing title.
  const Case cases[] = {
      {"a lone OK", {"OK"}, 1, true},
      {"a lone Allow", {"Allow"}, 1, false},
      {"Allow beside Don't Allow", {"Don't Allow", "Allow"}, 2, false},
      {"Don't Allow beside Allow", {"Don't Allow", "Allow"}, 1, true},
      {"Don’t Allow… with a curly quote and an ellipsis", {"Don’t Allow…", "OK"}, 1, true},
      {"OK beside another button", {"OK", "Open"}, 1, false},
  };
  // One start serves all cases. Each case swaps in a new prompt script and takes a fresh snapshot.
  startOn(Os::kDarwin);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script(promptScript(c.titles));
    const CallResult snap = call("desktop_snapshot", R"({"app":"UserNotificationCenter"})");
    ASSERT_TRUE(snap.ok) << snap.error << " " << snap.message;
    const std::string ref = "@" + std::string(data(snap).at("snapshot_id").as_string()) + ":e" +
                            std::to_string(c.press);
    const CallResult r = call("desktop_click", R"({"ref_id":")" + ref + R"("})");
    if (c.passes) {
      EXPECT_TRUE(r.ok && !r.isError) << r.error << " " << r.message;
      EXPECT_EQ(toolCalls().back().at("tool"), "desktop_click");
    } else {
      EXPECT_EQ(r.error, "grant_blocked");
      EXPECT_EQ(r.message, kGrantBlocked);
      // The last engine call is not the click, which shows that the refusal came before anything
      // reached the engine.
      EXPECT_NE(toolCalls().back().at("tool"), "desktop_click");
    }
  }
  // The prompt's pid 300 is put in front, so the key path sees the prompt as the target's front.
  // Its keys are blocked no matter which button they would press.
  desk_.fronts({appInFront(300, prompt)});
  const CallResult keys =
      call("desktop_press", R"({"app":"UserNotificationCenter","combo":"return","headed":true})");
  EXPECT_EQ(keys.error, "grant_blocked");
  EXPECT_EQ(keys.message, kGrantBlocked);
  EXPECT_FALSE(sentReal("desktop_press"));
}

}  // namespace
}  // namespace qb::desktop
