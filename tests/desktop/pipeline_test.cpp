// The tool-call pipeline against the stand-in engine: every refusal with its code, admission
// and the turn, engine crashes and restarts, clamped waits, blocked windows, the call log and
// the panes' screenshot.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "../support/eventually.hpp"
#include "desktop/grants.hpp"
#include "stand_in_control.hpp"

namespace qb::desktop {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Adds nothing to the shared fixture; each test starts the control itself.
class PipelineTest : public StandInControl {};

// Every row is refused before running. The real-input rows show that start() without arguments
// runs as Linux.
TEST_F(PipelineTest, EveryRefusalHasItsCodeAndMessage) {
  struct Case {
    const char* name;
    const char* tool;
    const char* args;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"a tool off the list", "desktop_shell", "{}", "tool_denied",
       "this tool is not on the allowed list"},
      {"a forbidden argument", "desktop_list_apps", R"({"cwd":"/"})", "tool_denied",
       "argument not allowed: cwd"},
      {"arguments that are not an object", "desktop_list_apps", "[1]", "tool_denied",
       "arguments must be a JSON object"},
      {"headed given as a string", "desktop_click", R"({"ref_id":"@s1:e1","headed":"yes"})",
       "tool_denied", "headed must be true or false"},
      {"a snapshot without app", "desktop_snapshot", "{}", "app_required",
       "desktop_snapshot needs the target app (app)"},
      {"a blocked app", "desktop_snapshot", R"({"app":"System Settings"})", "blocked_app",
       "this app is blocked"},
      {"a ref no engine handed out", "desktop_click", R"({"ref_id":"@s999-1:e3"})", "unknown_ref",
       "this ref is not from a snapshot this app made. Start again with desktop_snapshot"},
      {"a ref that is not one", "desktop_click", R"({"ref_id":"e3"})", "unknown_ref",
       "ref_id must be a ref from desktop_snapshot (@<id>:eN)"},
      {"real input on Linux", "desktop_click", R"({"ref_id":"@s1:e1","headed":true})",
       "tool_denied",
       "real keyboard and mouse input works on macOS and Windows only; use the accessibility "
       "actions (without headed)"},
      {"screen points off macOS", "desktop_mouse_click",
       R"({"xy":"10,10","app":"gedit","window_id":"w-4101"})", "tool_denied",
       "real keyboard and mouse input works on macOS and Windows only; use the accessibility "
       "actions (without headed)"},
      {"paste on Linux", "desktop_paste", R"({"app":"gedit","text":"hi"})", "tool_denied",
       "paste works on macOS and Windows only; use desktop_type with headed instead"},
      {"a window id no list gave", "desktop_snapshot", R"({"app":"gedit","window_id":"w-1"})",
       "unknown_ref", "unknown window id. Use only ids from desktop_list_windows"},
      {"a terminal window while terminal commands are off", "desktop_focus_window",
       R"({"app":"gedit","window_id":"w-4102"})", "blocked_app",
       "this window belongs to a blocked app"},
      {"a terminal app while terminal commands are off", "desktop_launch",
       R"({"app":"gnome-terminal"})", "blocked_app", "this app is blocked"},
  };
  // Terminal commands are saved as off before start, so the terminal-app and terminal-window rows
  // are refused as blocked.
  ASSERT_TRUE(saveGrant(dir(), "terminal", false));
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CallResult r = call(c.tool, c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.code);
    EXPECT_EQ(r.message, c.message);
  }
}

// Each row is refused from the control's state alone. Not allowed gives not_allowed, no engine
// gives engine_missing, and Windows with the physical grant saved off gives grant_needed.
TEST_F(PipelineTest, RefusalsBeforeTheEngineByTheState) {
  struct Case {
    const char* name;
    bool allowed;
    bool available;
    Os os;
    const char* code;
  };
  for (const Case& c : {Case{"no answer yet", false, true, Os::kLinux, "not_allowed"},
                        Case{"no engine in this build", true, false, Os::kLinux, "engine_missing"},
                        Case{"real input turned off", true, true, Os::kWindows, "grant_needed"}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // The physical grant is saved off in every row; only the Windows row is refused for it.
    ASSERT_TRUE(saveGrant(dir(), "physical", false));
    start(c.allowed, c.os, c.available);
    const CallResult r = call("desktop_type", R"({"ref_id":"@s1:e2","text":"x"})");
    EXPECT_EQ(r.error, c.code);
    EXPECT_TRUE(toolCalls().empty()) << "nothing reached an engine";
  }
}

TEST_F(PipelineTest, ASnapshotsRefsWorkUntilTheEngineIsReplaced) {
  start();
  const CallResult snap = call("desktop_snapshot", R"({"app":"gedit"})");
  ASSERT_TRUE(snap.ok) << snap.error << " " << snap.message;
  const std::string id(data(snap).at("snapshot_id").as_string());
  // A ref is "@", the snapshot id, ":" and an element number, here e3 of this snapshot.
  const std::string ref = "@" + id + ":e3";
  const CallResult click = call("desktop_click", R"({"ref_id":")" + ref + R"("})");
  EXPECT_TRUE(click.ok) << click.message;
  EXPECT_FALSE(click.isError);
  EXPECT_EQ(click.via, "background");

  // The engine dies in the middle of a call: that call fails, the next one starts afresh and
  // the old engine's refs mean nothing to it.
  script(json::parse(R"({"tools":{"desktop_get":{"crash":true}}})"));
  const CallResult crashed = call("desktop_get", R"({"ref_id":")" + ref + R"("})");
  EXPECT_EQ(crashed.error, "engine_failed");
  EXPECT_EQ(crashed.message,
            "the engine stopped and is restarting. Start again with desktop_snapshot");
  // An empty script lets the restarted engine answer normally.
  script(json::object{});
  // The old snapshot's ref is refused before the call reaches the new engine.
  const CallResult stale = call("desktop_click", R"({"ref_id":")" + ref + R"("})");
  EXPECT_EQ(stale.error, "unknown_ref");
  const CallResult again = call("desktop_snapshot", R"({"app":"gedit"})");
  ASSERT_TRUE(again.ok) << again.message;
  EXPECT_NE(data(again).at("snapshot_id").as_string(), id);
}

TEST_F(PipelineTest, AnEngineThatAnswersGarbageOrNothingIsRecoveredFrom) {
  // A 1.5s limit against a 5s delay forces the timeout without making the test slow.
  callTimeout_ = 1500ms;
  start();
  // The array scripts successive answers. The null second entry lets the call after the restart
  // answer normally.
  script(json::parse(R"({"tools":{"desktop_list_apps":[{"delayMs":5000},null]}})"));
  const CallResult slow = call("desktop_list_apps", "{}");
  EXPECT_EQ(slow.error, "timeout");
  EXPECT_EQ(
      slow.message,
      "the engine did not finish in time and is restarting. Start again with desktop_snapshot");
  const CallResult next = call("desktop_list_apps", "{}");
  EXPECT_TRUE(next.ok) << next.message;

  // The engine writes junk before its real reply, and the reply is still read, listing 3 apps.
  script(json::parse(R"({"tools":{"desktop_list_apps":{"garbageFirst":true}}})"));
  const CallResult noisy = call("desktop_list_apps", "{}");
  EXPECT_TRUE(noisy.ok) << noisy.message;
  EXPECT_EQ(data(noisy).at("apps").as_array().size(), 3u);
}

TEST_F(PipelineTest, ANinthCallIsBusyWhileEightAreAdmitted) {
  start();
  script(json::parse(R"({"tools":{"desktop_wait":{"delayMs":400}}})"));
  std::vector<std::future<CallResult>> running;
  // Eight desktop_wait calls of 400ms each fill the admission count.
  for (int i = 0; i < 8; ++i) {
    running.push_back(
        std::async(std::launch::async, [this] { return call("desktop_wait", R"({"ms":10})"); }));
  }
  ASSERT_TRUE(test::eventually([&] { return control_->pipeline().pending() == 8; }));
  EXPECT_TRUE(control_->pipeline().busy());
  // The ninth call is refused with busy. Once all eight return, busy clears.
  EXPECT_EQ(call("desktop_list_apps", "{}").error, "busy");
  for (auto& f : running) EXPECT_TRUE(f.get().ok);
  EXPECT_FALSE(control_->pipeline().busy());
}

TEST_F(PipelineTest, WaitingForTheTurnEndsWithTheDeadlineOrTheLink) {
  callTimeout_ = 1s;
  start();
  // The holder makes two engine calls (the target check, then the tool), each within its own
  // limit, so it keeps the turn past the deadline of a call that came after it.
  script(json::parse(R"({"tools":{"desktop_list_apps":{"delayMs":800},
                                  "desktop_find":{"delayMs":800}}})"));
  // The holder takes about 800ms plus 800ms, around 1.6s. The late call starts near 0.3s and its
  // 1s wait ends near 1.3s, while the holder still has the turn.
  auto holder =
      std::async(std::launch::async, [this] { return call("desktop_find", R"({"app":"gedit"})"); });
  ASSERT_TRUE(test::eventually([&] { return control_->pipeline().pending() == 1; }));
  std::this_thread::sleep_for(300ms);
  const CallResult late = call("desktop_list_apps", "{}");
  EXPECT_EQ(late.error, "timeout");
  EXPECT_EQ(late.message, "not run: the previous call has not finished");
  (void)holder.get();

  // A context cancelled before the call stands for a dropped server link. The call gives up
  // waiting and does not run.
  const Context dropped = Context::background().withCancel();
  dropped.cancel();
  const CallResult r = call("desktop_list_apps", "{}", dropped);
  EXPECT_EQ(r.error, "timeout");
  EXPECT_EQ(r.message, "not run: the server connection dropped");
}

TEST_F(PipelineTest, ALongWaitIsClampedAndItsCallTimeoutFollowsIt) {
  start();
  // A requested timeout of 90000 is forwarded to the engine as 45000.
  const CallResult r = call("desktop_wait", R"({"ms":20,"timeout":90000})");
  ASSERT_TRUE(r.ok) << r.message;
  const auto calls = toolCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().at("tool"), "desktop_wait");
  EXPECT_EQ(calls.back().at("arguments").at("timeout"), json::value(45000));
}

TEST_F(PipelineTest, ListsLeaveOutBlockedAppsAndAllBlockedWindowsAreRefused) {
  ASSERT_TRUE(saveGrant(dir(), "terminal", false));
  start();
  const CallResult apps = call("desktop_list_apps", "{}");
  ASSERT_TRUE(apps.ok);
  const json::object listed = data(apps);
  // With terminal commands off, the app list leaves out the terminal app.
  for (const auto& a : listed.at("apps").as_array())
    EXPECT_NE(a.at("name"), "gnome-terminal") << "terminal apps are hidden while terminal is off";

  // The scripted windows include a terminal app's window. The whole list is refused instead of
  // being filtered.
  script(json::parse(R"({"tools":{"desktop_list_windows":{"data":{"windows":[
      {"id":"w-9","title":"t","app_name":"gnome-terminal","pid":9,"visible":true,
       "is_focused":true,"bounds":{"x":0,"y":0,"width":9,"height":9}},
      {"id":"w-8","title":"k","app_name":"Konsole","pid":8,"visible":true,
       "is_focused":false,"bounds":{"x":0,"y":0,"width":9,"height":9}}]}}}})"));
  const CallResult windows = call("desktop_list_windows", R"({"app":"gedit"})");
  EXPECT_EQ(windows.error, "blocked_app");
  EXPECT_EQ(windows.message, "this app is blocked");

  // With terminal commands on, the same windows are the person's to reach.
  ASSERT_TRUE(state_->setGrant("terminal", true));
  EXPECT_TRUE(call("desktop_list_windows", R"({"app":"gedit"})").ok);
}

TEST_F(PipelineTest, TheCallLogKeepsOneOwnerOnlyLinePerCall) {
  // Three calls make three log lines, including one for a call refused before the engine.
  start();
  (void)call("desktop_list_apps", R"({"app":"gedit"})");
  (void)call("desktop_snapshot", "{}");
  script(json::parse(R"({"tools":{"desktop_find":{"error":{"code":"ELEMENT_NOT_FOUND",
                                                           "message":"no such"}}}})"));
  (void)call("desktop_find", R"({"app":"gedit","name":"x"})");
  const auto lines = logLines();
  ASSERT_EQ(lines.size(), 3u);
  const json::object first = json::parse(lines[0]).as_object();
  EXPECT_EQ(first.at("tool"), "desktop_list_apps");
  // The app field comes from the call's arguments, even for a tool that lists every app.
  EXPECT_EQ(first.at("app"), "gedit");
  EXPECT_EQ(first.at("ok"), true);
  EXPECT_FALSE(first.contains("error"));
  EXPECT_EQ(json::parse(lines[1]).at("error"), "app_required");
  // Engine error codes are logged with the "engine:" prefix; local refusals keep their own code.
  EXPECT_EQ(json::parse(lines[2]).at("error"), "engine:ELEMENT_NOT_FOUND");
  struct stat st {};
  ASSERT_EQ(::stat((dir() + "/desktop-calls.log").c_str(), &st), 0);
  // The log file must be readable and writable by its owner only (mode 0600).
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PipelineTest, RecordingIsUnsupportedWithoutARecorder) {
  // Without consent, status is still answered. The content reports unsupported, while a start is
  // refused with not_allowed.
  start(false);
  // Status and stop are follow-ups of a recording and are answered even without consent.
  const CallResult r = call("desktop_record", R"({"action":"status","id":"rec-1"})");
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.isError);
  ASSERT_EQ(r.content.size(), 1u);
  EXPECT_EQ(r.content[0].text,
            R"({"error":"unsupported","message":"The app on this computer does not record"})");
  EXPECT_EQ(call("desktop_record", R"({"action":"start"})").error, "not_allowed");
}

TEST_F(PipelineTest, SnapTakesTheEnginesScreenshot) {
  start();
  auto [png, code] = control_->pipeline().snap(Context::background());
  EXPECT_EQ(code, "");
  ASSERT_GE(png.size(), 8u);
  // Bytes 1 to 3 of a PNG file read "PNG", which is enough to tell the engine returned image data.
  EXPECT_EQ(png.substr(1, 3), "PNG");
  const auto calls = toolCalls();
  ASSERT_FALSE(calls.empty());
  // snap asks the engine for the screenshot of screen 0.
  EXPECT_EQ(calls.back().at("arguments"), json::parse(R"({"screen":0})"));
}

TEST_F(PipelineTest, SessionsLeftOpenByAnEarlierRunAreEnded) {
  const std::string old = home() + "/sessions/ses-old";
  std::filesystem::create_directories(old);
  // A session from an earlier run whose ended_at is null.
  std::ofstream(old + "/session.json") << R"({"id":"ses-old","ended_at":null})";
  start();
  // Polled with eventually, since the test does not rely on the session being ended by the time
  // start returns. It passes once ended_at holds a non-null value.
  ASSERT_TRUE(test::eventually([&] {
    std::ifstream in(old + "/session.json");
    std::stringstream s;
    s << in.rdbuf();
    boost::system::error_code ec;
    json::value v = json::parse(s.str(), ec);
    return !ec && v.is_object() && v.as_object().contains("ended_at") &&
           !v.at("ended_at").is_null();
  }));
}

}  // namespace
}  // namespace qb::desktop
