/*
 * Tests listing, launching and closing apps against a scripted desktop. Desktop entries are
 * written into a sandbox folder, and real processes are used wherever starting or ending matters.
 * FakeDesktop answers each look with the windows and bus apps the test set, counts the looks, and
 * records each window it is asked to activate or close. Its hooks let a test change the desktop in
 * the middle of a call, as a starting or quitting app would. The AppOps fixture points the
 * settings at the sandbox's apps and home folders, and its launch helper records the pid of any
 * app really started so TearDown can kill it.
 */
#include "agentdesktop/apps/app_ops.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agentdesktop/apps/launch.hpp"
#include "base/process.hpp"
#include "support/sandbox.hpp"

namespace qb::agentdesktop {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A desktop whose windows the test scripts. `onLook` may change them before each look, as a
// starting app would; `onClose` is what an app does when asked to close.
class FakeDesktop : public AppDesktop {
 public:
  // Returned by every look; a test may edit it between calls or from a hook during one.
  std::vector<x11::WindowInfo> windows;
  std::vector<a11y::AppInfo> busApps;
  // Runs after the look count goes up and before the view is built, so a change it makes is seen
  // by that same look.
  std::function<void(int looks)> onLook;
  std::function<void(std::uint32_t xid)> onClose;
  std::vector<std::uint32_t> activated, closed;
  int looks = 0;
  // When set, every look returns this failure and the look count does not rise.
  std::optional<Failure> lookFails;

  std::expected<DesktopView, Failure> look() override {
    if (lookFails) return std::unexpected(*lookFails);
    ++looks;
    if (onLook) onLook(looks);
    return DesktopView{busApps, windows};
  }
  // Records the window and always succeeds; the timeout argument is not used.
  std::expected<void, Failure> activate(std::uint32_t xid, std::chrono::milliseconds) override {
    activated.push_back(xid);
    return {};
  }
  // Records the window first, then runs onClose so a test can make the app quit or its windows
  // vanish.
  std::expected<void, Failure> close(std::uint32_t xid) override {
    closed.push_back(xid);
    if (onClose) onClose(xid);
    return {};
  }
};

// Builds a visible window whose id is the xid as hex text, e.g. 0x30 gives "0x30"; the tests pass
// pid 0 for a window that names no process.
x11::WindowInfo window(std::uint32_t xid, int pid, std::string instance, std::string cls) {
  x11::WindowInfo w;
  w.xid = xid;
  // 16 bytes hold "0x", up to eight hex digits of a 32-bit xid and the terminator.
  char id[16];
  std::snprintf(id, sizeof id, "0x%x", xid);
  w.id = id;
  w.pid = pid;
  w.wmName = std::move(instance);
  w.wmClass = std::move(cls);
  w.visible = true;
  return w;
}

class AppOps : public test::Sandbox {
 protected:
  void SetUp() override {
    test::Sandbox::SetUp();
    std::filesystem::create_directories(path("apps"));
    std::filesystem::create_directories(path("home"));
    // Only the sandbox's apps folder is searched, so entries installed on the machine running the
    // test cannot match.
    settings_.dirs = {path("apps")};
    settings_.pathList = "/usr/bin:/bin";
    settings_.env = {"PATH=/usr/bin:/bin", "MARK=launched-by-test"};
    settings_.home = path("home");
    // Bounds how long closeApp waits for an app to end; the tests where an app stays rely on it
    // being short.
    settings_.quitWait = 500ms;
  }
  void TearDown() override {
    // Sends SIGKILL to every recorded pid, whether or not that process is still running.
    for (pid_t pid : started_) ::kill(pid, SIGKILL);
    test::Sandbox::TearDown();
  }
  void entry(const std::string& id, const std::string& name, const std::string& exec,
             const std::string& extra = "") {
    write("apps/" + id + ".desktop",
          "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\n" + extra);
  }
  // A pid is recorded only when the answer says launched is true, so refusals and already-running
  // apps add nothing.
  Outcome launch(json::object args) {
    auto out = launchApp(desk_, settings_, args);
    if (out && out->data.as_object().at("launched").as_bool())
      started_.push_back(static_cast<pid_t>(out->data.as_object().at("pid").to_number<int>()));
    return out;
  }

  FakeDesktop desk_;
  AppSettings settings_;
  std::vector<pid_t> started_;  // ended at the end of the test
};

TEST_F(AppOps, ListNamesAppsAndFiltersByTheOneRule) {
  entry("org.example.editor", "Editor", "editor %F");
  // One window matches the entry and one matches none, and one app is seen only on the
  // accessibility bus, which gives three listed apps.
  desk_.windows = {window(0x10, 0, "editor", "Editor"), window(0x20, 0, "xclock", "XClock")};
  desk_.busApps = {{"helper", 0, ":1.3"}};

  auto all = listApps(desk_, settings_, {});
  ASSERT_TRUE(all.has_value());
  const auto& apps = all->data.as_object().at("apps").as_array();
  ASSERT_EQ(apps.size(), 3U);
  EXPECT_EQ(apps[0].as_object().at("name"), "Editor");
  EXPECT_EQ(apps[0].as_object().at("bundle_id"), "org.example.editor");
  EXPECT_EQ(apps[0].as_object().at("windows"), 1);
  // The bus-only app is listed last and is the one marked accessible.
  EXPECT_EQ(apps[2].as_object().at("accessible"), true);

  // The filter matches the entry id even when it is given with the ".desktop" suffix.
  auto one = listApps(desk_, settings_, {{"app", "org.example.editor.desktop"}});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->data.as_object().at("apps").as_array().size(), 1U);

  auto none = listApps(desk_, settings_, {{"app", "Writer"}});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code, kAppNotFound);
  EXPECT_THAT(none.error().message, HasSubstr("no running app named \"Writer\""));

  // An app argument that is not a string is invalid args, and a failing look passes its own code
  // through.
  EXPECT_EQ(listApps(desk_, settings_, {{"app", 3}}).error().code, kInvalidArgs);
  desk_.lookFails = fail(kNoDisplay, "no display");
  EXPECT_EQ(listApps(desk_, settings_, {}).error().code, kNoDisplay);
}

// The entry's Exec names no real program, so success here shows nothing was started; the editor is
// found by its running windows.
TEST_F(AppOps, ARunningAppIsBroughtUpNotStartedAgain) {
  entry("org.example.editor", "Editor", "/no/such/editor");
  desk_.windows = {window(0x10, 0, "editor", "Editor"), window(0x11, 0, "editor", "Editor")};
  desk_.windows[1].focused = true;

  auto out = launch({{"app", "editor"}});
  ASSERT_TRUE(out.has_value()) << out.error().message;
  const auto& d = out->data.as_object();
  EXPECT_EQ(d.at("launched"), false);
  // Of the two matching windows, the focused 0x11 is chosen over the earlier 0x10.
  EXPECT_EQ(d.at("window_id"), "0x11");
  EXPECT_EQ(d.at("focused"), true);
  EXPECT_THAT(desk_.activated, ::testing::ElementsAre(0x11U));

  desk_.activated.clear();
  desk_.windows[1].focused = false;
  // With activate false, nothing is activated and focused reports the window's own state, now
  // false.
  out = launch({{"app", "Editor"}, {"activate", false}});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->data.as_object().at("focused"), false);
  EXPECT_TRUE(desk_.activated.empty());
}

TEST_F(AppOps, RefusalsStartNothing) {
  // Any run of this script would leave a mark in the home folder; the final check shows no case
  // ran it.
  write("bin/agent-desktop", "#!/bin/sh\ntouch \"$HOME/ran\"\n");
  ::chmod(path("bin/agent-desktop").c_str(), 0755);
  settings_.pathList = path("bin") + ":/usr/bin:/bin";
  // This entry's Exec starts the agent-desktop program itself, which is refused as this system
  // itself.
  entry("engine", "Desktop Helper", "agent-desktop mcp");
  entry("missing", "Missing", "no-such-program-anywhere");
  struct Case {
    json::object args;
    std::string_view code;
    std::string words;
  };
  // Paths, whether absolute or relative, are refused by policy. A name that matches nothing
  // reports the folders looked in, and an entry whose program is not on the path fails as an
  // action. Bad arguments are invalid args. Every refusal is marked not delivered.
  const Case cases[] = {
      {{{"app", "/usr/bin/xmessage"}}, kPolicyDenied, "path"},
      {{{"app", "bin/agent-desktop"}}, kPolicyDenied, "path"},
      {{{"app", "Desktop Helper"}}, kPolicyDenied, "this system itself"},
      {{{"app", "Writer"}},
       kAppNotFound,
       "no installed app named \"Writer\" (looked in " + path("apps")},
      {{{"app", "Missing"}}, kActionFailed, "\"no-such-program-anywhere\" is not installed"},
      {{}, kInvalidArgs, "app is required"},
      {{{"app", "x"}, {"timeout", -1}}, kInvalidArgs, "timeout"},
      {{{"app", "x"}, {"activate", "yes"}}, kInvalidArgs, "activate"},
  };
  for (const auto& c : cases) {
    auto out = launch(c.args);
    ASSERT_FALSE(out.has_value()) << json::serialize(c.args);
    EXPECT_EQ(out.error().code, c.code) << json::serialize(c.args);
    EXPECT_THAT(out.error().message, HasSubstr(c.words)) << json::serialize(c.args);
    EXPECT_EQ(out.error().delivery, kNotDelivered);
  }
  EXPECT_FALSE(exists("home/ran"));
}

TEST_F(AppOps, LaunchStartsTheAppOnItsOwnAndWaitsForItsWindow) {
  // The %U field code is dropped, so the program run is sleep with argument 30.
  entry("sleeper", "Sleeper", "sleep 30 %U");
  desk_.windows = {window(0x10, 0, "other", "Other")};
  // The window shows up at the third look, as a slow app's would.
  desk_.onLook = [this](int looks) {
    if (looks == 3) desk_.windows.push_back(window(0x30, 0, "sleep", "Sleep"));
  };
  auto out = launch({{"app", "sleeper"}});
  ASSERT_TRUE(out.has_value()) << out.error().message;
  const auto& d = out->data.as_object();
  EXPECT_EQ(d.at("app"), "Sleeper");
  EXPECT_EQ(d.at("bundle_id"), "sleeper");
  EXPECT_EQ(d.at("launched"), true);
  EXPECT_EQ(d.at("window_id"), "0x30");
  EXPECT_EQ(d.at("focused"), true);
  EXPECT_THAT(desk_.activated, ::testing::ElementsAre(0x30U));

  const pid_t pid = static_cast<pid_t>(d.at("pid").to_number<int>());
  ASSERT_TRUE(processRuns(pid));
  // The app is not the engine's child, leads a session of its own, runs in the home folder
  // with the given environment, and has nothing of the engine's open.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  // A session id different from the test's own shows that the app was put in a new session.
  EXPECT_NE(::getsid(pid), ::getsid(0));
  const std::string proc = "/proc/" + std::to_string(pid);
  EXPECT_EQ(std::filesystem::read_symlink(proc + "/cwd"), path("home"));
  for (int fd : {0, 1, 2}) {
    EXPECT_EQ(std::filesystem::read_symlink(proc + "/fd/" + std::to_string(fd)), "/dev/null");
  }
  // Counting the app's open descriptors in /proc: only the three standard ones remain.
  std::size_t fds = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(proc + "/fd")) ++fds;
  EXPECT_EQ(fds, 3U);
  // /proc environ holds NUL-separated entries, and the variable from settings.env must be among
  // them.
  std::ifstream envFile(proc + "/environ");
  const std::string env((std::istreambuf_iterator<char>(envFile)), {});
  EXPECT_THAT(env, HasSubstr("MARK=launched-by-test"));
}

// With a 300 ms limit, sleep never shows a window and true ends at once. Both time out, name the
// started pid and are marked delivery unknown.
TEST_F(AppOps, LaunchWithoutAWindowTimesOutSayingTheAppWasStarted) {
  entry("sleeper", "Sleeper", "sleep 30");
  entry("quitter", "Quitter", "true");
  struct Case {
    const char* app;
    const char* words;
  };
  for (const Case& c : {Case{"sleeper", "showed no window yet"},
                        Case{"quitter", "ended without showing a window"}}) {
    auto out = launch({{"app", c.app}, {"timeout", 300}});
    ASSERT_FALSE(out.has_value()) << c.app;
    EXPECT_EQ(out.error().code, kTimeout);
    EXPECT_THAT(out.error().message, HasSubstr("was started (pid "));
    EXPECT_THAT(out.error().message, HasSubstr(c.words));
    EXPECT_EQ(out.error().delivery, kDeliveryUnknown);
    const std::string msg = out.error().message;
    // Reads the number right after "(pid "; e.g. "was started (pid 4242) but" gives 4242, because
    // stoi stops at the first non-digit.
    const pid_t pid = std::stoi(msg.substr(msg.find("(pid ") + 5));
    // Only a process still running is left for TearDown; the quitter has already ended.
    if (processRuns(pid)) started_.push_back(pid);
  }
  // Four or more looks over the two launches show that the wait looks again instead of deciding
  // from one look.
  EXPECT_GE(desk_.looks, 4) << "looked again while waiting";
  // No window ever appeared, so nothing was activated.
  EXPECT_TRUE(desk_.activated.empty());
}

TEST_F(AppOps, StartAppReportsAProgramThatCannotRun) {
  // No chmod here, so the file has no execute permission.
  write("bin/not-runnable", "text");
  // The failure text is the system's reason: permission denied for a file that is not executable,
  // and no such file for a missing working folder.
  auto pid = startApp({path("bin/not-runnable"), {"not-runnable"}, {}, path("home")});
  ASSERT_FALSE(pid.has_value());
  EXPECT_THAT(pid.error().text(), HasSubstr("Permission denied"));
  pid = startApp({"/bin/true", {"true"}, {}, path("no-such-folder")});
  ASSERT_FALSE(pid.has_value());
  EXPECT_THAT(pid.error().text(), HasSubstr("No such file"));
}

// Adds real detached sleep processes, kept in procs_ so a test can interrupt one to make the app
// quit.
class CloseApp : public AppOps {
 protected:
  // A real process stands for the app, so the wait for its end is the real one.
  pid_t spawnApp() {
    base::SpawnSpec spec;
    spec.path = "/bin/sleep";
    spec.args = {"30"};
    spec.dir = "/";
    spec.detached = true;  // pid() is then the program's own
    auto p = base::Process::spawn(spec);
    EXPECT_TRUE(p.has_value());
    procs_.push_back(std::move(*p));
    return procs_.back().pid();
  }
  std::vector<base::Process> procs_;
};

// Both of the app's windows are asked to close in order, and the second request ends the process
// so closeApp's wait sees it go.
TEST_F(CloseApp, AsksEveryWindowAndWaitsForTheProcessToEnd) {
  const pid_t pid = spawnApp();
  desk_.windows = {window(0x10, pid, "editor", "Editor"), window(0x11, pid, "editor", "Editor"),
                   window(0x20, 0, "other", "Other")};
  int asked = 0;
  desk_.onClose = [&](std::uint32_t) {
    if (++asked == 2) procs_.front().interrupt();  // the app quits once both windows are closed
  };
  auto out = closeApp(desk_, settings_, {{"app", "editor"}});
  ASSERT_TRUE(out.has_value()) << out.error().message;
  const auto& d = out->data.as_object();
  EXPECT_EQ(d.at("app"), "Editor");
  EXPECT_EQ(d.at("closed"), true);
  EXPECT_EQ(d.at("pids"), json::array{json::value(pid)});
  // 0x20 belongs to another app and is never asked to close.
  EXPECT_THAT(desk_.closed, ::testing::ElementsAre(0x10U, 0x11U));
}

// Nothing ends the sleep, so after quitWait closeApp reports action failed with delivery unknown
// and leaves the process alone.
TEST_F(CloseApp, AnAppThatStaysIsReportedAndLeftRunning) {
  const pid_t pid = spawnApp();
  desk_.windows = {window(0x10, pid, "editor", "Editor")};
  auto out = closeApp(desk_, settings_, {{"app", "Editor"}});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, kActionFailed);
  EXPECT_THAT(out.error().message,
              HasSubstr("did not quit (it may be asking to save changes; take a desktop_snapshot "
                        "to see)"));
  EXPECT_EQ(out.error().delivery, kDeliveryUnknown);
  EXPECT_TRUE(processRuns(pid)) << "never forced to quit";
}

// Windows with pid 0 give closeApp no process to wait for, so it watches the windows instead. When
// they go it succeeds with an empty pids list, and when they stay it fails.
TEST_F(CloseApp, WindowsWithoutAProcessAreWatchedUntilTheyGo) {
  desk_.windows = {window(0x20, 0, "xmessage", "Xmessage")};
  desk_.onClose = [this](std::uint32_t) { desk_.windows.clear(); };
  auto out = closeApp(desk_, settings_, {{"app", "xmessage"}});
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(out->data.as_object().at("pids"), json::array());

  desk_.windows = {window(0x20, 0, "xmessage", "Xmessage")};
  desk_.onClose = nullptr;
  out = closeApp(desk_, settings_, {{"app", "xmessage"}});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, kActionFailed);
}

// A name matching nothing is app not found. A bus-only app with no window has nothing to close,
// which fails the supported-action check and is not delivered.
TEST_F(CloseApp, NothingToCloseIsSaid) {
  desk_.busApps = {{"helper", 0, ":1.3"}};
  auto out = closeApp(desk_, settings_, {{"app", "nothing-like-it"}});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, kAppNotFound);
  out = closeApp(desk_, settings_, {{"app", "helper"}});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, kActionFailed);
  EXPECT_EQ(out.error().check, kCheckSupportedAction);
  EXPECT_EQ(out.error().delivery, kNotDelivered);
}

TEST(WaitForExit, ReturnsThoseStillRunning) {
  base::SpawnSpec spec;
  spec.path = "/bin/sleep";
  spec.args = {"30"};
  spec.dir = "/";
  spec.detached = true;
  auto stays = base::Process::spawn(spec);
  spec.args = {"0"};
  auto ends = base::Process::spawn(spec);
  ASSERT_TRUE(stays && ends);
  // Only the process still running after 300 ms is returned; the one that ended and the 0 entry
  // are not.
  const pid_t pids[] = {stays->pid(), ends->pid(), 0};
  EXPECT_THAT(waitForExit(pids, 300ms), ::testing::ElementsAre(stays->pid()));
  EXPECT_TRUE(waitForExit({}, 10s).empty()) << "nothing to wait for returns at once";
}

}  // namespace
}  // namespace qb::agentdesktop
