// Computer control on the app's side: the published state, the start on the first link, the
// person's answers from the command line, and the grant watcher of builds without a window.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <thread>

#include "support/fake_platform.hpp"
#include "support/eventually.hpp"
#include "app/core/app.hpp"
#include "app/app_fakes.hpp"
#include "desktop/consent.hpp"
#include "desktop/grants.hpp"
#include "desktop/service.hpp"
#include "autostart/scheduler.hpp"
#include "selfupdate/self.hpp"
#include "support/sandbox.hpp"
#include "texts/messages.hpp"

namespace qb {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

using ::qb::test::eventually;

class Computer : public test::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    d = newDepsAt(machine, path("home"), "");
    d.appDir = path("app");
    d.self->names.Dir = d.appDir;
    d.desktopAvail = true;
    d.canWindow = false;
    d.pollEvery = 20ms;
    d.lang = "en";
    test::recordOtherParts(parts, calls);
    parts.terminal = std::make_shared<test::FakeTerminal>(calls);
  }
  void TearDown() override {
    a.reset();
    Sandbox::TearDown();
  }

  app& make() {
    a = newAppWith(Context::background(), d, [this](app&) { return fake; }, parts);
    return *a;
  }
  bool logged(std::string_view line) const { return read("app/update.log").find(line) != std::string::npos; }
  // The states sent so far, decoded.
  std::vector<boost::json::object> sentStates() {
    for (auto& s : fake->states.take()) states.push_back(boost::json::parse(s).as_object());
    return states;
  }

  std::shared_ptr<test::FakePlatform> machine = std::make_shared<test::FakePlatform>();
  deps d;
  test::Calls calls;
  test::Calls& notes = machine->notes;
  appParts parts;
  std::shared_ptr<test::FakeLink> fake = std::make_shared<test::FakeLink>();
  std::vector<boost::json::object> states;
  std::unique_ptr<app> a;
};

TEST_F(Computer, LinkUpSendsTheStateEveryTimeAndStartsOnce) {
  ASSERT_TRUE(desktop::SaveConsent(path("app"), "allowed", "", false));
  app& app = make();
  app.linkUp();
  EXPECT_EQ(calls.take(1), Strings{"terminal.terminalNotice shown"});  // the start, on its own task
  app.linkUp();
  app.tasks.join();

  auto sent = sentStates();
  ASSERT_EQ(sent.size(), 2u);  // the start's activation repeats nothing
  EXPECT_EQ(boost::json::serialize(sent[0]),
            R"({"allowed":true,"perm":"granted","screen":"granted","engine":"ready","engineVersion":"1.4.0",)"
            R"("grants":{"physical":"on","terminal":"on"},"terminal":true})");
  EXPECT_EQ(sent[1], sent[0]);
  EXPECT_EQ(calls.take(), Strings{});
  EXPECT_EQ(notes.take(), Strings{});  // a standing answer is not announced again
}

TEST_F(Computer, DesktopStartFollowsTheStoredAnswer) {
  struct Case {
    std::string name;
    std::string stored;  // consent choice on disk; "-" for none
    std::string preset;  // deps.testConsent
    bool hasWindow;
    bool allowed;
    Strings calls;
    Strings notes;
    std::string line;
  };
  const std::string connected = texts::t("en", "desktopConnected");
  const Case cases[] = {
      {"later stays off", "later", "", false, false, {}, {}, ""},
      {"preset allow", "-", "allow", false, true, {"terminal.terminalNotice shown"}, {connected}, ""},
      {"preset deny", "-", "deny", false, false, {"terminal.StopAllFor off"}, {}, "터미널 명령이 꺼져 돌던 명령을 모두 끈다"},
      {"no window to ask", "-", "", false, false, {}, {}, "창을 띄우지 못해 컴퓨터 조작 준비 화면을 보일 수 없다"},
      {"the window asks", "-", "", true, false, {}, {}, ""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(path("app"));
    if (c.stored != "-") {
      ASSERT_TRUE(desktop::SaveConsent(path("app"), c.stored, "", false));
    }
    d.testConsent = c.preset;
    app& app = make();
    app.hasWindow = c.hasWindow;
    app.desktopStart();
    app.tasks.join();
    EXPECT_EQ(app.computer->Allowed(), c.allowed) << c.name;
    EXPECT_EQ(calls.take(), c.calls) << c.name;
    EXPECT_EQ(notes.take(), c.notes) << c.name;
    if (!c.line.empty()) {
      EXPECT_TRUE(logged(c.line)) << c.name;
    } else {
      EXPECT_FALSE(logged("창을 띄우지 못해")) << c.name;
    }
  }
}

TEST_F(Computer, ToggleAndSetDesktop) {
  d.canWindow = true;  // the window already says so: the terminal notice is only recorded
  app& app = make();
  app.toggleDesktop();
  EXPECT_TRUE(app.computer->Allowed());
  EXPECT_EQ(desktop::LoadConsent(path("app")).Choice, "allowed");
  EXPECT_EQ(calls.take(), Strings{"terminal.terminalNotice silent"});
  EXPECT_EQ(notes.take(), Strings{texts::t("en", "desktopConnected")});

  app.toggleDesktop();
  app.tasks.join();
  EXPECT_FALSE(app.computer->Allowed());
  EXPECT_EQ(desktop::LoadConsent(path("app")).Choice, "later");
  EXPECT_EQ(calls.take(), Strings{"terminal.StopAllFor off"});

  auto sent = sentStates();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["allowed"], true);
  EXPECT_EQ(sent[1]["allowed"], false);
}

TEST_F(Computer, AnAnswerThatCannotBeWrittenIsLogged) {
  app& app = make();
  std::filesystem::create_directories(path("app/desktop-consent.json"));  // rename over it fails
  app.setDesktop(true);
  EXPECT_FALSE(app.computer->Allowed());
  EXPECT_TRUE(logged("컴퓨터 조작 대답 기록 실패: "));
  EXPECT_EQ(calls.take(), Strings{});
  EXPECT_EQ(notes.take(), Strings{});
}

// The running app applies what `allow`, `deny` and `terminal off` wrote from another process,
// within about one poll interval; a marker left from before it started is dropped unread.
TEST_F(Computer, LoopAppliesAnswersFromTheCommandLine) {
  app& app = make();
  const std::string dir = path("app");
  const std::string marker = dir + "/desktop-consent-changed";
  ASSERT_TRUE(desktop::SaveConsent(dir, "allowed", "before", false));
  write("app/desktop-consent-changed", "");

  int code = -1;
  std::jthread running([&] { code = app.loop(); });
  ASSERT_TRUE(eventually([&] { return !exists("app/desktop-consent-changed"); }));

  // `deny`: the answer, then the marker.
  ASSERT_TRUE(desktop::SaveConsent(dir, "later", "", false));
  write("app/desktop-consent-changed", "");
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return !sentStates().empty(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 800ms);
  EXPECT_EQ(states.back()["allowed"], false);
  EXPECT_TRUE(logged("터미널 명령으로 컴퓨터 조작 대답이 바뀌었다 (켜짐 false)"));
  EXPECT_FALSE(logged("(켜짐 true)"));  // the left-over marker was not acted on
  EXPECT_TRUE(eventually([&] { return calls.take() == Strings{"terminal.StopAllFor off"}; }));

  // `allow`.
  ASSERT_TRUE(desktop::SaveConsent(dir, "allowed", "", false));
  write("app/desktop-consent-changed", "");
  ASSERT_TRUE(eventually([&] { return app.computer->Allowed(); }));
  EXPECT_EQ(notes.take(1), Strings{texts::t("en", "desktopConnected")});
  EXPECT_EQ(calls.take(1), Strings{"terminal.terminalNotice shown"});
  EXPECT_TRUE(logged("터미널 명령으로 컴퓨터 조작 대답이 바뀌었다 (켜짐 true)"));

  // `terminal off` writes the grants file only; the watcher finds it.
  ASSERT_TRUE(desktop::SaveGrant(dir, "terminal", false));
  EXPECT_EQ(calls.take(1), Strings{"terminal.StopAllFor off"});
  ASSERT_TRUE(eventually([&] { return !sentStates().empty() && states.back()["terminal"] == false; }));
  EXPECT_FALSE(app.computer->TerminalOn());

  ASSERT_TRUE(app.exit.try_push(0));
  running.join();
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace qb
