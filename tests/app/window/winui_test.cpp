// The window runner and the window shell over a fake toolkit: the app's loop runs for real on a
// fake link while the test plays the desktop.

#include "app/window/winui.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "app/core/app_core.hpp"
#include "app/window/markers.hpp"
#include "app/window/run_window.hpp"
#include "app/window/window_options.hpp"
#include "support/eventually.hpp"
#include "support/fake_toolkit.hpp"
#include "texts/messages.hpp"

namespace qb {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using Kind = shell::MenuItem::Kind;

// Runs the app through runWindowWith on another thread against a FakeShell. It records exit codes,
// cleanup calls, tray status texts and notes passed to the runner's controls.
class WinShell : public test::AppCore {
 protected:
  void SetUp() override {
    AppCore::SetUp();
    d_.lang = "en";
    d_.desktopAvail = false;  // unless a test carries an engine
    // Tests that replace shell_ must install its opener again.
    d_.openShell = shell_->opener();
  }
  void TearDown() override {
    stop();
    AppCore::TearDown();
  }

  // exitNow only records the code and quits the fake shell, so a test can read the code after the
  // runner returns.
  WindowRun testRun() {
    WindowRun how;
    how.exitNow = [this](int code) {
      exits_.push_back(code);
      shell_->quit();
    };
    how.quitCleanup = [this] { ++cleanups_; };
    how.ctl.tray = [this](const std::string& text) { trayTexts_.add(text); };
    how.ctl.note = [this](const std::string& title, const std::string& body,
                          const std::string& err) { notes_.add(title + "|" + body + "|" + err); };
    how.loopWait = 200ms;
    return how;
  }

  // Builds the app and runs it in the window runner until the test ends it.
  App& start() { return startWith(testRun()); }
  // beforeRun_ may change the built app before the runner starts. The start wait is skipped when
  // an open or run error is set, because then the shell never starts.
  App& startWith(WindowRun how) {
    App& app = make();
    if (beforeRun_) beforeRun_(app);
    running_ = std::async(std::launch::async,
                          [&app, how = std::move(how)] { return runWindowWith(app, how); });
    if (!shell_->openError && !shell_->runError) {
      EXPECT_TRUE(shell_->waitStarted());
    }
    return app;
  }
  // Ends the shell as Quit would not (no person involved) and returns the runner's code.
  int stop() {
    // Returns -1 when nothing was started. Otherwise it quits the shell and cancels the app
    // context, then waits for the runner.
    if (!running_.valid()) return -1;
    shell_->quit();
    if (a_) a_->ctx.cancel();
    return running_.get();
  }
  // Fires an event on the shell and waits until the shell has processed it.
  void fire(std::function<void(shell::Events&)> fn) {
    shell_->fire(std::move(fn));
    ASSERT_TRUE(shell_->sync());
  }
  // Asks the app for the "quick" section and returns the newest fake window, or null if none was
  // created.
  std::shared_ptr<test::FakeWindowState> openWindow() {
    App& app = *a_;
    app.showWindow("quick");
    auto windows = shell_->windows();
    return windows.empty() ? nullptr : windows.back();
  }
  // Labels get " (off)" when disabled, separators become "-", actions become "action text", and
  // checkboxes show [x] or [ ].
  static Strings menuOf(const shell::Tray& tray) {
    Strings out;
    for (const auto& item : tray.menu) {
      switch (item.kind) {
        case Kind::kLabel:
          out.push_back("label " + item.text + (item.enabled ? "" : " (off)"));
          break;
        case Kind::kSeparator:
          out.emplace_back("-");
          break;
        case Kind::kAction:
          out.push_back(item.action + " " + item.text);
          break;
        case Kind::kCheck:
          out.push_back("check " + item.action + " " + item.text +
                        (item.checked ? " [x]" : " [ ]"));
          break;
      }
    }
    return out;
  }

  std::shared_ptr<test::FakeShell> shell_ = std::make_shared<test::FakeShell>();
  std::function<void(App&)> beforeRun_;
  std::future<int> running_;
  std::vector<int> exits_;
  std::atomic<int> cleanups_{0};
  test::Calls trayTexts_;
  test::Calls notes_;
};

// The status label comes first and is disabled. The computer control checkbox appears only with an
// engine, and the permission settings entry only on macOS with an engine. Each run stops with code
// 0 and offMain() 0.
TEST_F(WinShell, TrayMenuInOrder) {
  struct Case {
    std::string name;
    Os os;
    bool engine;
    Strings want;
  };
  const Case cases[] = {
      {"no engine",
       Os::kLinux,
       false,
       {"label Reconnecting to the server (off)", "-", "open Open Quorbel",
        "dashboard Open dashboard", "-", "quit Quit"}},
      {"engine",
       Os::kLinux,
       true,
       {"label Reconnecting to the server (off)", "-", "open Open Quorbel",
        "check desktop Computer control [ ]", "dashboard Open dashboard", "-", "quit Quit"}},
      {"engine on macOS",
       Os::kDarwin,
       true,
       {"label Reconnecting to the server (off)", "-", "open Open Quorbel",
        "check desktop Computer control [ ]", "desktopPerm Open permission settings",
        "dashboard Open dashboard", "-", "quit Quit"}},
  };
  for (const Case& c : cases) {
    // A fresh shell per case, with its opener installed again.
    shell_ = std::make_shared<test::FakeShell>();
    d_.openShell = shell_->opener();
    d_.os = c.os;
    d_.desktopAvail = c.engine;
    start();
    ASSERT_TRUE(shell_->sync());
    auto tray = shell_->tray();
    ASSERT_TRUE(tray) << c.name;
    EXPECT_EQ(tray->tooltip, "Quorbel");
    EXPECT_EQ(menuOf(*tray), c.want) << c.name;
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(shell_->offMain(), 0) << c.name;
  }
}

// Offline always reads "Reconnecting to the server". Online reads "Connected", with the email
// after a middle dot when known. With an engine, the setup notice replaces the online text, and
// the dot follows the engine whether online or not. The tray observer hears the same text.
TEST_F(WinShell, StatusLineFollowsTheLinkAndSetup) {
  struct Case {
    std::string name;
    bool engine;
    bool online;
    std::string email;
    std::string want;
    bool dot;
  };
  const Case cases[] = {
      {"offline", false, false, "", "Reconnecting to the server", false},
      {"online", false, true, "", "Connected", false},
      {"online as", false, true, "me@example.com", "Connected · me@example.com", false},
      {"setup pending offline", true, false, "", "Reconnecting to the server", true},
      {"setup pending online", true, true, "me@example.com",
       "Computer control setup isn't finished", true},
  };
  for (const Case& c : cases) {
    shell_ = std::make_shared<test::FakeShell>();
    d_.openShell = shell_->opener();
    d_.desktopAvail = c.engine;
    App& app = start();
    {
      std::lock_guard lock(app.mu);
      app.email = c.email;
    }
    app.setOnline(c.online);
    ASSERT_TRUE(shell_->sync());
    auto tray = shell_->tray();
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->menu.front().text, c.want) << c.name;
    EXPECT_EQ(tray->dot, c.dot) << c.name;
    const Strings told = trayTexts_.take(1);
    ASSERT_FALSE(told.empty()) << c.name;
    EXPECT_EQ(told.back(), c.want) << c.name;
    stop();
  }
}

// The repeated setOnline(true) produces no second "Connected".
TEST_F(WinShell, ObserverHearsOnlyChangedStatusTexts) {
  App& app = start();
  ASSERT_TRUE(shell_->sync());
  app.setOnline(true);
  app.setOnline(true);
  app.setOnline(false);
  ASSERT_TRUE(shell_->sync());
  EXPECT_EQ(trayTexts_.take(),
            (Strings{"Reconnecting to the server", "Connected", "Reconnecting to the server"}));
}

// Consent given elsewhere clears the setup dot whether it allows or refuses, and the checkbox
// follows the answer.
TEST_F(WinShell, ConsentChangesTheCheckboxAndClearsTheSetupDot) {
  d_.desktopAvail = true;
  App& app = start();
  ASSERT_TRUE(shell_->sync());
  ASSERT_TRUE(shell_->tray()->dot);
  auto checkbox = [&] {
    const shell::Tray tray = *shell_->tray();
    for (const auto& item : tray.menu) {
      if (item.action == "desktop") return item.checked;
    }
    ADD_FAILURE() << "no checkbox";
    return false;
  };
  EXPECT_FALSE(checkbox());
  struct Step {
    bool allow;
    bool checked, dot;
  };
  // The answer given elsewhere (the setup screen, the command line) reaches the tray.
  for (const Step& s : {Step{true, true, false}, Step{false, false, false}}) {
    ASSERT_TRUE(app.computer->setAllowed(s.allow));
    ASSERT_TRUE(shell_->sync());
    EXPECT_EQ(checkbox(), s.checked) << s.allow;
    EXPECT_EQ(shell_->tray()->dot, s.dot) << s.allow;
  }
}

// While the runner runs, hasWindow is true and every window hook is set.
TEST_F(WinShell, HooksAreInstalledWhileTheShellRuns) {
  App& app = start();
  std::lock_guard lock(app.mu);
  EXPECT_TRUE(app.hasWindow);
  EXPECT_TRUE(app.onLink && app.onDesktop && app.notify && app.notifyRun && app.notifyAuth &&
              app.windowWatching && app.windowOpen && app.closeWindow && app.raiseWindow &&
              app.showWindow && app.copyText && app.emitWin && app.zoomWin);
}

// When the opener or the shell loop fails, the app runs without a window: its window hooks stay
// empty, a line is logged, and the runner returns 0 when the link ends, with no cleanup. A fresh
// FakeLink per case makes runs count only this case.
TEST_F(WinShell, WithoutAShellTheAppRunsHeadless) {
  struct Case {
    std::string name;
    bool openFails;
    std::string line;
  };
  const Case cases[] = {
      {"opener fails", true, "창 시작 실패, 창 없이 돈다: no display\n"},
      {"loop fails first", false, "창 시작 실패, 창 없이 돈다: no session bus\n"},
  };
  for (const Case& c : cases) {
    shell_ = std::make_shared<test::FakeShell>();
    if (c.openFails) {
      shell_->openError = Error("no display");
    } else {
      shell_->runError = Error("no session bus");
    }
    d_.openShell = shell_->opener();
    fake_ = std::make_shared<test::FakeLink>();
    App& app = start();
    ASSERT_TRUE(test::eventually([&] { return fake_->runs == 1; })) << c.name;
    {
      std::lock_guard lock(app.mu);
      EXPECT_FALSE(app.hasWindow) << c.name;
      EXPECT_FALSE(app.onLink || app.notify || app.emitWin || app.zoomWin || app.showWindow)
          << c.name;
    }
    EXPECT_TRUE(logged(c.line)) << c.name;
    // Ending the link ends the app loop, and with it the runner.
    fake_->end(Error("ended"));
    EXPECT_EQ(running_.get(), 0) << c.name;
    EXPECT_EQ(cleanups_, 0) << c.name;
  }
}

// kExitUpdate goes through exitNow and the runner returns 0. Any other code is returned without
// exitNow. The shell ends in both cases.
TEST_F(WinShell, LoopResultEndsTheShell) {
  struct Case {
    int code;
    int want;
    std::vector<int> exits;
  };
  // 75 ends the process at once; anything else ends the shell and is returned.
  const Case cases[] = {{kExitUpdate, 0, {kExitUpdate}}, {3, 3, {}}};
  for (const Case& c : cases) {
    shell_ = std::make_shared<test::FakeShell>();
    d_.openShell = shell_->opener();
    exits_.clear();
    App& app = start();
    ASSERT_TRUE(app.exit.tryPush(c.code));
    EXPECT_EQ(running_.get(), c.want) << c.code;
    EXPECT_EQ(exits_, c.exits) << c.code;
    EXPECT_TRUE(shell_->ended());
  }
}

// Quit from the tray runs cleanup once, cancels the app context, leaves the link at one run and
// closes the open window.
TEST_F(WinShell, QuitFromTheTrayCleansUpOnceAndEndsTheApp) {
  App& app = start();
  auto win = openWindow();
  ASSERT_TRUE(win);
  shell_->fire([](shell::Events& e) { e.trayAction("quit"); });
  EXPECT_EQ(running_.get(), 0);
  EXPECT_EQ(cleanups_, 1);
  EXPECT_TRUE(app.ctx.done());
  EXPECT_EQ(fake_->runs, 1);
  EXPECT_TRUE(win->with([](const test::FakeWindowState& s) { return s.closed; }));
}

// With no file, the background is light even on a dark desktop. "system" follows the desktop, dark
// and light are taken as given, and an unknown value gives light.
TEST_F(WinShell, ThemeUnsetGivesTheLightBackgroundOnADarkDesktop) {
  struct Case {
    std::string file;
    bool systemDark;
    shell::Rgba want;
  };
  const Case cases[] = {
      {"", true, kLightBackground},
      {R"({"theme":"system"})", true, kDarkBackground},
      {R"({"theme":"system"})", false, kLightBackground},
      {R"({"theme":"dark"})", false, kDarkBackground},
      {R"({"theme":"light"})", true, kLightBackground},
      {R"({"theme":"purple"})", true, kLightBackground},
  };
  for (const Case& c : cases) {
    shell_ = std::make_shared<test::FakeShell>();
    shell_->systemDark = c.systemDark;
    d_.openShell = shell_->opener();
    // window.json written by one case stays for the next, so the no-file case must come first.
    if (!c.file.empty()) write("app/window.json", c.file);
    start();
    auto win = openWindow();
    ASSERT_TRUE(win);
    EXPECT_EQ(win->options.background, c.want) << c.file << " dark " << c.systemDark;
    stop();
  }
}

// With no theme the background is {246, 247, 247, 255}; with "dark" it is {8, 9, 10, 255}.
TEST_F(WinShell, MainWindowOptions) {
  const shell::WindowOptions want{.name = "main",
                                  .title = "Quorbel",
                                  .width = 960,
                                  .height = 680,
                                  .minWidth = 720,
                                  .minHeight = 520,
                                  .url = "/",
                                  .background = {246, 247, 247, 255}};
  EXPECT_EQ(mainWindowOptions("", true), want);
  EXPECT_EQ(mainWindowOptions("dark", false).background, (shell::Rgba{8, 9, 10, 255}));
}

// Stored zoom 1.5 with a 1000×700 work area. The window is created at minWidth 1080, which is
// 720×1.5. It is then fitted to 1.25, giving a minimum of 900×650, which is 720×1.25 by 520×1.25,
// and zoomAt records 1.25.
TEST_F(WinShell, NewWindowCarriesTheStoredZoom) {
  write("app/window.json", R"({"zoom":1.5})");
  shell_->workArea = shell::Size{1000, 700};
  App& app = start();
  EXPECT_EQ(app.zoomWin(1.5), 1.5);  // no window: nothing to fit
  auto win = openWindow();
  ASSERT_TRUE(win);
  // Created for 1.5, then fitted to the screen, which takes 1.25 at most.
  EXPECT_EQ(win->options.minWidth, 1080);
  EXPECT_EQ(win->zoom, 1.25);
  EXPECT_EQ(win->minSize, (shell::Size{900, 650}));
  std::lock_guard lock(app.mu);
  EXPECT_EQ(app.zoomAt, 1.25);
}

// From 1.25 a step up stays at 1.25 on this work area, and a step down gives 1.1. The page
// receives both values as zoom events.
TEST_F(WinShell, ZoomByReachesTheOpenWindowAndThePage) {
  shell_->workArea = shell::Size{1000, 700};
  write("app/window.json", R"({"zoom":1.25})");
  App& app = start();
  auto win = openWindow();
  ASSERT_TRUE(win);
  auto r = app.zoomBy(+1);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1.25);
  EXPECT_EQ(app.zoom(), 1.25);
  r = app.zoomBy(-1);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1.1);
  ASSERT_TRUE(shell_->sync());
  EXPECT_EQ(win->with([](const test::FakeWindowState& s) { return s.zoom; }), 1.1);
  auto events = win->with([](const test::FakeWindowState& s) { return s.events; });
  EXPECT_EQ(events,
            (std::vector<std::pair<std::string, std::string>>{{"zoom", "1.25"}, {"zoom", "1.1"}}));
}

// Events sent before the window opens or after it closes are dropped. showWindow on an open window
// sends a "section" event. A new window opened on a section gets no event.
TEST_F(WinShell, EventsReachThePageOnlyWhileTheWindowIsOpen) {
  App& app = start();
  app.emitWin("chats", "[1]");  // no window yet
  auto win = openWindow();
  ASSERT_TRUE(win);
  app.emitWin("chats", "[2]");
  app.showWindow("devices");  // open already: told to switch
  app.closeWindow();
  ASSERT_TRUE(test::eventually([&] { return !app.windowOpen(); }));
  app.emitWin("chats", "[3]");
  ASSERT_TRUE(shell_->sync());
  EXPECT_EQ(
      win->with([](const test::FakeWindowState& s) { return s.events; }),
      (std::vector<std::pair<std::string, std::string>>{{"chats", "[2]"}, {"section", "devices"}}));

  // A window opened on a section reads it from the hello: no event.
  app.showWindow("usage");
  auto second = shell_->windows().back();
  ASSERT_NE(second, win);
  ASSERT_TRUE(shell_->sync());
  EXPECT_TRUE(second->with([](const test::FakeWindowState& s) { return s.events.empty(); }));
  EXPECT_EQ(shell_->offMain(), 0);
}

// Watching needs an open window that is both focused and not minimised.
TEST_F(WinShell, WatchingNeedsAFocusedUnminimisedWindow) {
  App& app = start();
  EXPECT_FALSE(app.windowWatching());
  auto win = openWindow();
  ASSERT_TRUE(win);
  EXPECT_TRUE(app.windowWatching());
  win->with([](test::FakeWindowState& s) { return s.minimized = true; });
  EXPECT_FALSE(app.windowWatching());
  win->with([](test::FakeWindowState& s) {
    s.minimized = false;
    s.focused = false;
    return 0;
  });
  EXPECT_FALSE(app.windowWatching());
}

// Writing app/open-window opens one window within 5 s and deletes the file.
TEST_F(WinShell, OpenWindowRequestOpensTheWindow) {
  App& app = start();
  write("app/open-window", "");
  ASSERT_TRUE(test::within(5s, [&] { return app.windowOpen(); }));
  EXPECT_FALSE(exists("app/open-window"));
  EXPECT_EQ(shell_->windows().size(), 1u);
}

TEST_F(WinShell, ReopenShowsTheWindowAndNudgesTheUpdater) {
  // loopTasks is cleared so nothing consumes the nudge before the test pops it.
  beforeRun_ = [](App& app) { app.loopTasks.clear(); };  // no update loop to take the nudge
  App& app = start();
  fire([](shell::Events& e) { e.reopen(); });
  EXPECT_TRUE(app.windowOpen());
  EXPECT_EQ(app.nudge.tryPop(), std::optional<std::string>("reopen"));
}

// On Windows, only the first close shows the hint: as a runner note, as a deps note and as one
// shell note with id "qb-desktop". The marker file is created with mode 0600.
TEST_F(WinShell, CloseHintOnTheFirstCloseOnly) {
  d_.os = Os::kWindows;
  write("app/app.pid", "0");  // the running app's folder
  App& app = start();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(openWindow());
    app.closeWindow();
    ASSERT_TRUE(test::eventually([&] { return !app.windowOpen(); }));
  }
  const std::string hint = texts::t("en", "closeHint");
  EXPECT_EQ(notes_.take(1), Strings{"Quorbel|" + hint + "|"});
  EXPECT_EQ(depsNotes_.take(1), Strings{hint});
  ASSERT_TRUE(shell_->sync());
  ASSERT_EQ(shell_->notes().size(), 1u);
  EXPECT_EQ(shell_->notes()[0].id, "qb-desktop");
  struct stat st {};
  ASSERT_EQ(::stat(path("app/close-hint-shown").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Quitting closes the window without a hint or a marker file.
TEST_F(WinShell, NoCloseHintWhenQuitting) {
  d_.os = Os::kWindows;
  write("app/app.pid", "0");
  start();
  ASSERT_TRUE(openWindow());
  shell_->fire([](shell::Events& e) { e.trayAction("quit"); });
  EXPECT_EQ(running_.get(), 0);
  EXPECT_FALSE(exists("app/close-hint-shown"));
  EXPECT_TRUE(shell_->notes().empty());
}

// With the service on, the notice is posted. If posting fails, the shell still records the
// attempt, and the error text is returned and logged. With the service off, nothing is posted,
// notifyAuth is empty and a line is logged.
TEST_F(WinShell, NotificationsWhenTheServiceIsOnOrOff) {
  struct Case {
    bool on;
    Status noteResult;
    std::string runError;
    std::string logLine;
  };
  const Case cases[] = {
      {true, {}, "", ""},
      {true, fail("bus gone"), "bus gone", "알림 실패: bus gone\n"},
      {false, {}, "알림 꺼짐", "알림을 못 켬, 창은 연다: "},
  };
  for (const Case& c : cases) {
    shell_ = std::make_shared<test::FakeShell>();
    shell_->notesOn = c.on;
    shell_->noteResult = c.noteResult;
    d_.openShell = shell_->opener();
    App& app = start();
    const Status sent = app.notifyRun("run-1", "Done", "Claude finished");
    EXPECT_EQ(sent ? "" : sent.error().text(), c.runError) << c.on;
    const auto auth = app.notifyAuth();
    EXPECT_EQ(auth.has_value(), c.on);
    if (!c.logLine.empty()) {
      EXPECT_TRUE(logged(c.logLine)) << c.logLine;
    }
    ASSERT_TRUE(shell_->sync());
    const auto notes = shell_->notes();
    if (c.on) {
      ASSERT_EQ(notes.size(), 1u);
      EXPECT_EQ(notes[0].id, "run-1");
      EXPECT_EQ(notes[0].title, "Done");
      EXPECT_EQ(notes[0].body, "Claude finished");
    } else {
      EXPECT_TRUE(notes.empty());
    }
    stop();
  }
}

// A click whose id is not a run notice opens the window.
TEST_F(WinShell, NoteClickNotTakenByARunOpensTheWindow) {
  App& app = start();
  fire([](shell::Events& e) { e.noteClicked("qb-desktop"); });
  ASSERT_TRUE(test::eventually([&] { return app.windowOpen(); }));
}

// Toolkit lines are trimmed and logged after the "창: " prefix, and blank lines are dropped.
TEST_F(WinShell, ToolkitLinesGoToTheLogPrefixed) {
  start();
  fire([](shell::Events& e) {
    e.log("  gtk warning: something\n");
    e.log("   ");
  });
  EXPECT_TRUE(logged("창: gtk warning: something\n"));
  EXPECT_EQ(log().find("창: \n"), std::string::npos);
}

// copyText reaches the toolkit's clipboard.
TEST_F(WinShell, CopyTextGoesThroughTheToolkit) {
  App& app = start();
  app.copyText("hello");
  ASSERT_TRUE(shell_->sync());
  EXPECT_EQ(shell_->copied(), Strings{"hello"});
}

// The core fixture with no shell; only the theme file is exercised.
class AppTheme : public test::AppCore {};

// The theme is empty until set. setTheme rewrites window.json and keeps the other keys. An unknown
// theme is rejected with an error and leaves the stored theme unchanged.
TEST_F(AppTheme, SavingTheThemeKeepsOtherKeys) {
  write("app/window.json", R"({"models":{"claude":"claude-opus-4-1"},"head":"codex","zoom":1.25})");
  App& app = make();
  EXPECT_EQ(app.theme(), "");
  ASSERT_TRUE(app.setTheme("dark"));
  EXPECT_EQ(app.theme(), "dark");
  const auto doc = read("app/window.json");
  for (const char* kept : {R"("head":"codex")", R"("zoom":1.25)", R"("claude":"claude-opus-4-1")"})
    EXPECT_NE(doc.find(kept), std::string::npos) << kept;

  auto bad = app.setTheme("purple");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "모르는 밝기");
  EXPECT_EQ(app.theme(), "dark");
}

}  // namespace
}  // namespace qb
