// The macOS permissions as calls meet them, driven on any system by name with the stand-in
// engine's scripted `permissions` answers: refusals while a permission is off, the guide and its
// spacing, noticing a permission lost or granted, resetting one, the engine's own PERM_DENIED,
// the panes' screenshot, and the screen recorder's glue.

#include "desktop/perms/perms.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <mutex>

#include "../support/eventually.hpp"
#include "stand_in_control.hpp"

namespace qb::desktop {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Expected message when a Windows engine answers PERM_DENIED. Only the Windows row of the
// AnEnginePermDeniedAnswer table compares a call's message with it.
constexpr std::string_view kWindowsPrivilege =
    "this window runs with higher privilege than Quorbel; the person using the computer has to "
    "press it";

// Fixture that starts the control as macOS and records what the permission code does: settings
// pages opened, resets requested, and the lost-permission and screen-needed callbacks. The fields
// guideFor_, withReset_, resetFails_ and recorder_ must be set before startMac, because the tweak_
// lambda reads them when it runs.
class PermsTest : public StandInControl {
 protected:
  // macOS with a short guide and poll; the guide spacing stays long unless a test shortens it.
  void startMac(std::chrono::milliseconds guideEvery = std::chrono::hours(1)) {
    // The lambda captures this, so it reads the fixture's fields when tweak_ runs, not when
    // startMac is called.
    tweak_ = [this, guideEvery](ControlConfig& c) {
      // A 20ms poll lets eventually() see guide deadlines and newly granted permissions quickly.
      c.perms.pollEvery = 20ms;
      c.perms.guideFor = guideFor_;
      c.perms.guideEvery = guideEvery;
      // Stores each requested settings page under mu_ and reports success. pages() hands back a
      // locked copy so tests can compare it whole.
      c.perms.openSettings = [this](const std::string& page) -> Status {
        std::lock_guard lock(mu_);
        pages_.push_back(page);
        return {};
      };
      // With withReset_ false, resetPerm stays unset, and the reset table expects resetPerm to
      // answer "unsupported".
      if (withReset_) {
        c.perms.resetPerm = [this](const std::string& service) -> Status {
          std::lock_guard lock(mu_);
          resets_.push_back(service);
          // When resetFails_ is set, the service is still recorded, and the table expects the
          // answer "failed: " followed by this text.
          if (resetFails_) return fail("tccutil: exit 1");
          return {};
        };
      }
      if (recorder_) c.pipeline.recorder = recorder_;
    };
    // The callbacks are attached to the started control's perms and only bump the atomic counters
    // the tests read.
    start(true, Os::kDarwin);
    control_->perms().onPermLost = [this] { ++lost_; };
    control_->perms().onScreenNeeded = [this] { ++screenAsks_; };
  }
  // Counts the engine's "permissions --guide" commands. The tests use this as the number of guides
  // shown.
  int guides() const { return commandCount({"permissions", "--guide"}); }
  std::vector<std::string> pages() const {
    std::lock_guard lock(mu_);
    return pages_;
  }
  std::vector<std::string> resets() const {
    std::lock_guard lock(mu_);
    return resets_;
  }

  // mu_ guards pages_ and resets_, which the hooks fill. It is mutable so the const getters can
  // lock it.
  mutable std::mutex mu_;
  std::vector<std::string> pages_;
  std::vector<std::string> resets_;
  // How long a guide stays open before it closes on its own. 300ms lets the first test watch that
  // deadline pass.
  std::chrono::milliseconds guideFor_ = 300ms;
  bool withReset_ = true;
  bool resetFails_ = false;
  std::shared_ptr<RecorderPort> recorder_;
  // Atomic so the tests can read the counters while the hooks increment them.
  std::atomic<int> lost_{0};
  std::atomic<int> screenAsks_{0};
};

TEST_F(PermsTest, WithoutAccessibilityCallsAreRefusedAndTheGuideOpensAtMostOncePerSpacing) {
  script(R"({"permissions":{"accessibility":"denied"}})");
  startMac();
  const CallResult first = call("desktop_list_apps", "{}");
  EXPECT_EQ(first.error, "perm_denied");
  EXPECT_EQ(first.message, kAxText);
  EXPECT_TRUE(control_->perms().guideOpen());
  // While the guide is open, a second call gets guide_open instead of a second perm_denied.
  EXPECT_EQ(call("desktop_list_apps", "{}").error, "guide_open");
  ASSERT_TRUE(test::eventually([&] { return guides() == 1; }));
  ASSERT_TRUE(test::eventually([&] { return !control_->perms().guideOpen(); }))
      << "the guide ends at its deadline";

  // The spacing defaults to one hour, so this refusal is answered but opens no new guide.
  const CallResult again = call("desktop_list_apps", "{}");
  EXPECT_EQ(again.error, "perm_denied");
  EXPECT_FALSE(control_->perms().guideOpen()) << "too soon for another guide";
  EXPECT_TRUE(toolCalls().empty()) << "nothing reached an engine";

  // The tray and the window open it whatever the spacing.
  control_->perms().openGuide();
  EXPECT_TRUE(control_->perms().guideOpen());
  // Only one page was recorded across both guides. So the guide opened by the refused call did not
  // call openSettings; only openGuide did.
  EXPECT_EQ(pages(), std::vector<std::string>{std::string(kAxPage)});
  EXPECT_TRUE(test::eventually([&] { return guides() == 2; }));
}

TEST_F(PermsTest, AGuideThatSeesAccessibilityGrantedAnnouncesItOnce) {
  // At 20s the guide cannot reach its deadline during the test, so it can only close by seeing the
  // grant.
  guideFor_ = 20s;
  script(R"({"permissions":{"accessibility":"denied"}})");
  startMac();
  std::atomic<int> granted{0};
  state_->onGranted = [&] { ++granted; };
  EXPECT_EQ(call("desktop_list_apps", "{}").error, "perm_denied");
  ASSERT_TRUE(control_->perms().guideOpen());
  // The 20ms poll reads this new permissions answer, closes the guide and fires onGranted.
  script(R"({"permissions":{"accessibility":"granted"}})");
  ASSERT_TRUE(test::eventually([&] { return !control_->perms().guideOpen(); }));
  EXPECT_TRUE(test::eventually([&] { return granted == 1; }));
  EXPECT_TRUE(call("desktop_list_apps", "{}").ok);
  // A call that succeeds after the grant must not announce it a second time.
  EXPECT_EQ(granted, 1);
}

TEST_F(PermsTest, ScreenshotsNeedScreenRecording) {
  // Runs once with screen_recording denied and once with it reported as null. Both must refuse
  // screenshots the same way.
  for (const char* screen : {R"("denied")", "null"}) {
    SCOPED_TRACE(screen);
    // TearDown then SetUp gives each pass a fresh control and engine script.
    TearDown();
    SetUp();
    script(std::string(R"({"permissions":{"screen_recording":)") + screen + "}}");
    startMac();
    const CallResult shot = call("desktop_screenshot", R"({"app":"gedit"})");
    EXPECT_EQ(shot.error, "screen_denied");
    EXPECT_EQ(shot.message, kScreenText);
    // Accessibility is not denied in the script, so tools other than screenshots still run.
    EXPECT_TRUE(call("desktop_list_apps", "{}").ok) << "other tools need only Accessibility";
    // The panes' snap is refused with the same code and returns an empty PNG.
    auto [png, code] = control_->pipeline().snap(Context::background());
    EXPECT_EQ(code, "screen_denied");
    EXPECT_TRUE(png.empty());
  }
}

// With nothing scripted, screen recording starts as "unknown". snap first checks the permission,
// finds it granted, stores that, and only then takes the screenshot.
TEST_F(PermsTest, SnapChecksAnUnknownScreenPermissionFirst) {
  startMac();
  ASSERT_EQ(state_->screen(), "unknown");
  auto [png, code] = control_->pipeline().snap(Context::background());
  EXPECT_EQ(code, "");
  EXPECT_FALSE(png.empty());
  EXPECT_EQ(state_->screen(), "granted");

  // An engine that says the screen is off marks it so.
  script(R"({"tools":{"desktop_screenshot":{"error":{"code":"PERM_DENIED",
      "message":"Screen Recording is not allowed"}}}})");
  // A PERM_DENIED from the screenshot tool is turned into screen_denied, and the state then reads
  // "denied".
  std::tie(png, code) = control_->pipeline().snap(Context::background());
  EXPECT_EQ(code, "screen_denied");
  EXPECT_EQ(state_->screen(), "denied");
}

TEST_F(PermsTest, LosingAccessibilityIsToldOnceAndRegainingItRestartsTheEngine) {
  startMac();
  ASSERT_TRUE(call("desktop_list_apps", "{}").ok);
  ASSERT_EQ(enginePids().size(), 1u);

  script(R"({"permissions":{"accessibility":"denied"}})");
  // Two checks while the permission is denied call onPermLost only once. checkPerms returns true
  // both times.
  ASSERT_TRUE(control_->perms().checkPerms());
  ASSERT_TRUE(control_->perms().checkPerms());
  EXPECT_EQ(lost_, 1);
  EXPECT_EQ(state_->state().perm, "denied");

  script(R"({"permissions":{"accessibility":"granted"}})");
  // Regaining the permission does not fire onPermLost again.
  ASSERT_TRUE(control_->perms().checkPerms());
  EXPECT_EQ(lost_, 1);
  ASSERT_TRUE(call("desktop_list_apps", "{}").ok);
  const auto pids = enginePids();
  // The next call runs on a new engine process, and the last recorded tool call carries the new
  // process's pid.
  ASSERT_EQ(pids.size(), 2u) << "the engine from before the grant was replaced";
  EXPECT_NE(pids[0], pids[1]);
  EXPECT_EQ(toolCalls().back().at("pid").to_number<std::int64_t>(), pids[1]);
}

TEST_F(PermsTest, ResettingAPermission) {
  // which names the permission: "ax", "screen", or anything else, which is answered "bad". answer
  // is resetPerm's result, empty on success. resets lists the services passed to the hook. guide
  // says whether a guide opened, with exactly one settings page.
  struct Case {
    const char* name;
    const char* permissions;
    const char* which;
    bool withReset;
    bool resetFails;
    std::string answer;
    std::vector<std::string> resets;
    bool guide;
  };
  const Case cases[] = {
      {"screen recording already granted", "{}", "screen", true, false, "granted", {}, false},
      {"accessibility denied",
       R"({"accessibility":"denied"})",
       "ax",
       true,
       false,
       "",
       {"Accessibility"},
       true},
      {"screen recording denied",
       R"({"screen_recording":"denied"})",
       "screen",
       true,
       false,
       "",
       {"ScreenCapture"},
       true},
      {"the reset fails",
       R"({"screen_recording":"denied"})",
       "screen",
       true,
       true,
       "failed: tccutil: exit 1",
       {"ScreenCapture"},
       false},
      {"a permission with no name", "{}", "camera", true, false, "bad", {}, false},
      {"no reset in this build",
       R"({"accessibility":"denied"})",
       "ax",
       false,
       false,
       "unsupported",
       {},
       false},
      {"screen recording not reported",
       R"({"screen_recording":null})",
       "screen",
       true,
       false,
       "unknown",
       {},
       false},
      {"permissions that cannot be read",
       R"({"stdout":"not json","exit":1})",
       "ax",
       true,
       false,
       "unknown",
       {},
       false},
  };
  // Example: "accessibility denied" resets "Accessibility", returns "", and opens a guide with one
  // page. A failed reset still records "ScreenCapture" but opens no guide.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // TearDown and SetUp do not rebuild the fixture object, so its own fields are reset by hand
    // below.
    TearDown();
    SetUp();
    pages_.clear();
    resets_.clear();
    withReset_ = c.withReset;
    resetFails_ = c.resetFails;
    script(std::string(R"({"permissions":)") + c.permissions + "}");
    startMac();
    EXPECT_EQ(control_->perms().resetPerm(c.which), c.answer);
    EXPECT_EQ(resets(), c.resets);
    EXPECT_EQ(control_->perms().guideOpen(), c.guide);
    EXPECT_EQ(pages().size(), c.guide ? 1u : 0u);
  }
}

// Off macOS, a known name is answered "unsupported" and an unknown name is answered "bad". No
// reset hook is involved.
TEST_F(PermsTest, ResettingIsForMacOnly) {
  start(true, Os::kLinux);
  EXPECT_EQ(control_->perms().resetPerm("ax"), "unsupported");
  EXPECT_EQ(control_->perms().resetPerm("x"), "bad");
}

TEST_F(PermsTest, AnEnginePermDeniedAnswer) {
  // The engine answers the tool with PERM_DENIED and message. permissions scripts the permission
  // read, and an array scripts successive answers. error, text and guide are what the call must
  // give.
  struct Case {
    const char* name;
    Os os;
    const char* tool;
    const char* args;
    const char* message;
    const char* permissions;
    const char* error;
    std::string text;
    bool guide;
  };
  // Only the last row opens a guide. There the first read says granted, so the call reaches the
  // engine, and a later read says Accessibility is off.
  const Case cases[] = {
      {"Windows", Os::kWindows, "desktop_list_apps", "{}", "elevated", "{}", "perm_denied",
       std::string(kWindowsPrivilege), false},
      {"a macOS screenshot of the screen", Os::kDarwin, "desktop_screenshot", R"({"app":"gedit"})",
       "SCREEN recording is off", "{}", "screen_denied", std::string(kScreenText), false},
      {"a macOS screenshot for another reason", Os::kDarwin, "desktop_screenshot",
       R"({"app":"gedit"})", "accessibility is off", "{}", "perm_denied", std::string(kAxText),
       false},
      {"a macOS call while Accessibility reads off", Os::kDarwin, "desktop_list_apps", "{}",
       "accessibility is off", R"([{"accessibility":"granted"},{"accessibility":"denied"}])",
       "perm_denied", std::string(kAxText), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // The permissions answer and the tool's PERM_DENIED error are scripted together, before the
    // control starts.
    script(json::object{
        {"permissions", json::parse(c.permissions)},
        {"tools",
         json::object{{c.tool, json::object{{"error", json::object{{"code", "PERM_DENIED"},
                                                                   {"message", c.message}}}}}}}});
    if (c.os == Os::kDarwin) {
      startMac();
    } else {
      start(true, c.os);
    }
    const CallResult r = call(c.tool, c.args);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.message, c.text);
    EXPECT_EQ(control_->perms().guideOpen(), c.guide);
    // A screen refusal must also leave the screen permission marked denied.
    if (std::string_view(c.error) == "screen_denied") {
      EXPECT_EQ(state_->screen(), "denied");
    }
    // On macOS, a perm_denied must leave Accessibility marked denied. Windows keeps its state
    // untouched.
    if (std::string_view(c.error) == "perm_denied" && c.os == Os::kDarwin) {
      EXPECT_EQ(state_->perm(), "denied");
    }
  }
}

// Linux and Windows report both permissions as granted and never run the permissions command.
// macOS starts both as "unknown", and one checkPerms runs the command once.
TEST_F(PermsTest, OnlyMacOSReportsItsPermissions) {
  for (Os os : {Os::kLinux, Os::kWindows, Os::kDarwin}) {
    SCOPED_TRACE(platform::osName(os));
    TearDown();
    SetUp();
    start(true, os);
    const State s = state_->state();
    const char* want = os == Os::kDarwin ? "unknown" : "granted";
    EXPECT_EQ(s.perm, want);
    EXPECT_EQ(s.screen, want);
    EXPECT_TRUE(control_->perms().checkPerms());
    EXPECT_EQ(commandCount({"permissions"}), os == Os::kDarwin ? 1 : 0);
  }
}

// A recorder that answers as told and remembers whether a recording is running.
class FakeRecorder : public RecorderPort {
 public:
  // What record returns; the test replaces it between steps.
  RecordAnswer answer;
  std::function<void()> during;  // runs while a start is under way
  std::atomic<int> records{0};
  // Set only by a successful start; halt clears it. The last test step checks it to see whether a
  // recording survived.
  std::atomic<bool> recording{false};

  bool busy() override { return recording; }
  void close() override {}
  void halt() override { recording = false; }
  RecordAnswer record(const Context&, const json::object& args) override {
    ++records;
    if (during) during();
    const auto* action = args.if_contains("action");
    // A start that comes back as an error or with screenOff leaves recording false.
    if (action && *action == "start" && !answer.isError && !answer.screenOff) recording = true;
    return answer;
  }
};

TEST_F(PermsTest, RecordingOnMacNeedsScreenRecording) {
  auto rec = std::make_shared<FakeRecorder>();
  recorder_ = rec;

  // Off before the start: the recorder is not asked.
  script(R"({"permissions":{"screen_recording":"denied"}})");
  // Spacing of 1ms. The test then expects each of the two screen refusals below to reach
  // onScreenNeeded.
  startMac(1ms);
  CallResult r = call("desktop_record", R"({"action":"start","seconds":5})");
  EXPECT_EQ(r.error, "screen_denied");
  EXPECT_EQ(r.message, kScreenText);
  // The screen is denied before the start, so record is never called.
  EXPECT_EQ(rec->records, 0);
  EXPECT_EQ(screenAsks_, 1);

  // Granted as far as the app knows, but the helper finds it off.
  script(R"({"permissions":{}})");
  // The app believes the permission is granted, so record is reached. Its screenOff answer becomes
  // screen_denied and marks the screen denied.
  rec->answer = RecordAnswer{.text = "", .isError = true, .screenOff = true};
  r = call("desktop_record", R"({"action":"start","seconds":5})");
  EXPECT_EQ(r.error, "screen_denied");
  EXPECT_EQ(rec->records, 1);
  EXPECT_EQ(screenAsks_, 2);
  EXPECT_EQ(state_->screen(), "denied");

  // A helper's own error keeps its code for the log.
  rec->answer =
      RecordAnswer{.text = R"({"error":"busy","message":"one at a time"})", .isError = true};
  // A helper error comes back as ok with isError set. The log records its code with the "engine:"
  // prefix.
  r = call("desktop_record", R"({"action":"status","id":"rec-1"})");
  EXPECT_TRUE(r.ok && r.isError);
  EXPECT_EQ(json::parse(logLines().back()).at("error"), "engine:busy");

  // Consent withdrawn while the start was under way: the recording does not survive it.
  script(R"({"permissions":{}})");
  rec->answer = RecordAnswer{.text = R"({"id":"rec-2","state":"recording"})"};
  // setAllowed(false) runs from inside record, while the start call is still under way.
  rec->during = [this] { ASSERT_TRUE(state_->setAllowed(false)); };
  r = call("desktop_record", R"({"action":"start","seconds":5})");
  EXPECT_TRUE(r.ok && !r.isError) << r.error << " " << r.message;
  // Three records: the refused start at the first step never reached record.
  EXPECT_EQ(rec->records, 3);
  EXPECT_FALSE(rec->recording) << "halted once the start came back";
}

}  // namespace
}  // namespace qb::desktop
