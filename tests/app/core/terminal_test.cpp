// Terminal commands on the app's side: a call from the link answered as `terminal_result`, the
// switches of computer control stopping everything, the one-time notice, and the shutdown.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/app_fakes.hpp"
#include "app/cli/commands.hpp"
#include "app/core/app.hpp"
#include "app/core/typed_command.hpp"
#include "desktop/consent.hpp"
#include "desktop/grants.hpp"
#include "desktop/service.hpp"
#include "schedule/scheduler.hpp"
#include "selfupdate/self.hpp"
#include "support/eventually.hpp"
#include "support/fake_platform.hpp"
#include "support/sandbox.hpp"
#include "terminal/history.hpp"
#include "terminal/service.hpp"
#include "texts/messages.hpp"

namespace qb {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

using ::qb::test::eventually;

// The process is gone or a zombie nobody reaped yet.
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

std::string jstr(std::string_view s) {
  return boost::json::serialize(boost::json::value(boost::json::string(s)));
}

class Terminal : public test::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    std::filesystem::create_directories(path("home"));
    d_ = newDepsAt(machine_, path("home"), "");
    d_.appDir = path("app");
    d_.self->names.dir = d_.appDir;
    d_.desktopAvail = true;
    d_.canWindow = false;
    d_.pollEvery = 20ms;
    d_.lang = "en";
    machine_->environment = {"PATH=/usr/bin:/bin"};
    test::recordOtherParts(parts_, calls_);
  }
  void TearDown() override {
    a_.reset();
    Sandbox::TearDown();
  }

  App& make(bool allowed = true) {
    if (allowed) {
      EXPECT_TRUE(desktop::saveConsent(path("app"), "allowed", "", false));
    }
    a_ = newAppWith(
        Context::background(), d_, [this](App&) { return fake_; }, parts_);
    return *a_;
  }
  void send(const std::string& json) {
    auto msg = link::decodeServerMsg(json);
    ASSERT_TRUE(msg) << json;
    a_->onMessage(*msg);
  }
  void call(std::string_view id, const std::string& args) {
    send(R"({"t":"terminal_call","id":)" + jstr(id) + R"(,"args":)" + args + "}");
  }
  std::string runArgs(const std::string& command, std::string extra = "") {
    return R"({"action":"run","command":)" + jstr(command) + R"(,"cwd":)" + jstr(path("home")) +
           extra + "}";
  }
  bool logged(std::string_view line) const {
    return read("app/update.log").find(line) != std::string::npos;
  }
  std::vector<terminal::HistoryEntry> history() {
    return terminal::readHistory(path("app"), 100).value_or(std::vector<terminal::HistoryEntry>{});
  }

  std::shared_ptr<test::FakePlatform> machine_ = std::make_shared<test::FakePlatform>();
  Deps d_;
  test::Calls calls_;
  test::Calls& notes_ = machine_->notes;
  AppParts parts_;
  std::shared_ptr<test::FakeLink> fake_ = std::make_shared<test::FakeLink>();
  std::unique_ptr<App> a_;
};

TEST_F(Terminal, ACallIsAnsweredWithATerminalResult) {
  App& app = make();
  call("t1", runArgs("echo hi"));
  const Strings got = fake_->terminalResults.take(1);
  ASSERT_EQ(got.size(), 1u);
  const std::string head =
      R"({"t":"terminal_result","id":"t1","ok":true,"data":{"exit_code":0,"output":"hi\n","ms":)";
  const std::string tail = R"(,"cwd":)" + jstr(path("home")) + R"(,"timed_out":false}})";
  EXPECT_TRUE(got[0].starts_with(head)) << got[0];
  EXPECT_TRUE(got[0].ends_with(tail)) << got[0];

  // Without an id there is no one to answer: nothing runs.
  call("", runArgs("echo lost"));
  send(R"({"t":"terminal_call","args":{"action":"run","command":"echo lost"}})");
  app.tasks.join();
  EXPECT_EQ(fake_->terminalResults.take(), Strings{});
  EXPECT_EQ(history().size(), 1u);
}

TEST_F(Terminal, TheSwitchesOfComputerControlDecide) {
  struct Case {
    std::string name;
    bool allowed;
    bool grant;
    std::string want;
  };
  const Case cases[] = {
      {"consent missing", false, true,
       R"({"t":"terminal_result","id":"x","ok":false,"error":"not_allowed","message":"computer control is not allowed on this computer"})"},
      {"grant off", true, false,
       R"({"t":"terminal_result","id":"x","ok":false,"error":"off","message":"terminal commands are turned off on this computer"})"},
      {"grant off and consent missing", false, false,
       R"({"t":"terminal_result","id":"x","ok":false,"error":"off","message":"terminal commands are turned off on this computer"})"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(path("app"));
    std::filesystem::create_directories(path("app"));
    ASSERT_TRUE(desktop::saveGrant(path("app"), "terminal", c.grant));
    make(c.allowed);
    for (const std::string& args :
         {runArgs("echo no"), std::string(R"({"action":"read","job":"j_1"})"),
          std::string(R"({"action":"stop","job":"j_1"})")}) {
      call("x", args);
      EXPECT_EQ(fake_->terminalResults.take(1), Strings{c.want}) << c.name << " " << args;
    }
    a_.reset();
  }
}

TEST_F(Terminal, ASendFailureIsLoggedUnlessShuttingDown) {
  fake_->terminalResult = fail("link down");
  App& app = make();
  call("t1", R"({"action":"read","job":"j_1"})");
  app.tasks.join();
  EXPECT_TRUE(logged("터미널 명령 결과를 보내지 못함: link down"));
}

// Turning the grant off, or withdrawing consent, stops every running command and job; the jobs'
// stops are recorded with `by` off.
TEST_F(Terminal, SwitchingOffStopsEverything) {
  for (const std::string how : {"grant", "consent"}) {
    std::filesystem::remove_all(path("app"));
    std::filesystem::remove_all(path("home"));
    std::filesystem::create_directories(path("home"));
    App& app = make();
    // The job also starts a descendant that leaves its session, out of reach of a group kill.
    call("job",
         runArgs(
             "setsid sh -c 'echo $$ > escaped; exec sleep 302' & sleep 300 & echo $! > kid; wait",
             R"(,"background":true)"));
    ASSERT_EQ(fake_->terminalResults.take(1).size(), 1u);
    call("fg", runArgs("sleep 301"));
    ASSERT_TRUE(eventually([&] { return app.terminal->busy(); })) << how;
    ASSERT_TRUE(eventually([&] { return !read("home/kid").empty(); })) << how;
    ASSERT_TRUE(eventually([&] { return !read("home/escaped").empty(); })) << how;
    const pid_t kid = std::stoi(read("home/kid"));
    const pid_t escaped = std::stoi(read("home/escaped"));

    if (how == "grant") {
      ASSERT_TRUE(app.computer->setGrant("terminal", false));
    } else {
      app.setDesktop(false);
    }
    const Strings fg = fake_->terminalResults.take(1);
    ASSERT_EQ(fg.size(), 1u) << how;
    EXPECT_NE(fg[0].find(R"("id":"fg","ok":true,"data":{"exit_code":-1,)"), std::string::npos)
        << fg[0];
    app.tasks.join();  // the stop-all task
    EXPECT_FALSE(app.terminal->busy());
    EXPECT_TRUE(eventually([&] { return gone(kid); })) << how;
    EXPECT_TRUE(eventually([&] { return gone(escaped); })) << how;
    auto h = history();
    bool recorded = false;
    for (const auto& e : h)
      recorded =
          recorded || (e.action == "stop" && e.by == "off" && e.command.starts_with("setsid"));
    EXPECT_TRUE(recorded) << how;
    EXPECT_TRUE(logged("터미널 명령이 꺼져 돌던 명령을 모두 끈다"));
    a_.reset();
  }
}

TEST_F(Terminal, TheNoticeIsShownOnceAndOnlyWhenBothSwitchesAreOn) {
  struct Case {
    std::string name;
    bool allowed, grant, canWindow, silent, seenBefore;
    Strings notes;
    bool marker;
  };
  const std::string window = texts::t("en", "terminalNotice");
  d_.canWindow = false;
  const std::string noWindow = texts::t("en", "terminalNoticeNoWindow", appCmd(d_, "terminal off"));
  const Case cases[] = {
      {"no window", true, true, false, false, false, {noWindow}, true},
      {"window", true, true, true, false, false, {window}, true},
      {"silent", true, true, true, true, false, {}, true},
      {"seen before", true, true, false, false, true, {}, true},
      {"grant off", true, false, false, false, false, {}, false},
      {"not allowed", false, true, false, false, false, {}, false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(path("app"));
    std::filesystem::create_directories(path("app"));
    ASSERT_TRUE(desktop::saveGrant(path("app"), "terminal", c.grant));
    if (c.seenBefore) write("app/terminal-notice-seen", "notified");
    d_.canWindow = c.canWindow;
    App& app = make(c.allowed);
    app.terminalNotice(c.silent);
    app.terminalNotice(c.silent);  // a second time never shows it again
    EXPECT_EQ(notes_.take(), c.notes) << c.name;
    EXPECT_EQ(exists("app/terminal-notice-seen"), c.marker) << c.name;
    if (c.marker) {
      EXPECT_EQ(read("app/terminal-notice-seen"), "notified") << c.name;
    }
    a_.reset();
  }
}

TEST_F(Terminal, ShutdownStopsJobsWithItsReason) {
  struct Case {
    int code;
    std::string by;
  };
  for (const Case& c : {Case{kExitUpdate, "update"}, Case{0, "quit"}}) {
    std::filesystem::remove_all(path("app"));
    App& app = make();
    call("job", runArgs("sleep 300", R"(,"background":true)"));
    ASSERT_EQ(fake_->terminalResults.take(1).size(), 1u);
    ASSERT_TRUE(app.exit.tryPush(c.code));
    EXPECT_EQ(app.loop(), c.code);
    auto h = history();
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0].action, "stop");
    EXPECT_EQ(h[0].by, c.by);
    EXPECT_EQ(h[0].command, "sleep 300");
    a_.reset();
  }
}

}  // namespace
}  // namespace qb
