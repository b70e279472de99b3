// Computer control on the app's side: the published state, the start on the first link, the
// person's answers from the command line, and the grant watcher of builds without a window.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <thread>

#include "app/app_fakes.hpp"
#include "app/core/app.hpp"
#include "desktop/consent.hpp"
#include "desktop/grants.hpp"
#include "desktop/service.hpp"
#include "schedule/scheduler.hpp"
#include "selfupdate/self.hpp"
#include "support/eventually.hpp"
#include "support/fake_platform.hpp"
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
    d_ = newDepsAt(machine_, path("home"), "");
    d_.appDir = path("app");
    d_.self->names.dir = d_.appDir;
    d_.desktopAvail = true;
    d_.canWindow = false;
    d_.pollEvery = 20ms;
    d_.lang = "en";
    test::recordOtherParts(parts_, calls_);
    parts_.terminal = std::make_shared<test::FakeTerminal>(calls_);
  }
  void TearDown() override {
    a_.reset();
    Sandbox::TearDown();
  }

  App& make() {
    a_ = newAppWith(
        Context::background(), d_, [this](App&) { return fake_; }, parts_);
    return *a_;
  }
  bool logged(std::string_view line) const {
    return read("app/update.log").find(line) != std::string::npos;
  }
  // The states sent so far, decoded.
  std::vector<boost::json::object> sentStates() {
    for (auto& s : fake_->states.take()) states_.push_back(boost::json::parse(s).as_object());
    return states_;
  }

  std::shared_ptr<test::FakePlatform> machine_ = std::make_shared<test::FakePlatform>();
  Deps d_;
  test::Calls calls_;
  test::Calls& notes_ = machine_->notes;
  AppParts parts_;
  std::shared_ptr<test::FakeLink> fake_ = std::make_shared<test::FakeLink>();
  std::vector<boost::json::object> states_;
  std::unique_ptr<App> a_;
};

TEST_F(Computer, LinkUpSendsTheStateEveryTimeAndStartsOnce) {
  ASSERT_TRUE(desktop::saveConsent(path("app"), "allowed", "", false));
  App& app = make();
  app.linkUp();
  EXPECT_EQ(calls_.take(1),
            Strings{"terminal.terminalNotice shown"});  // the start, on its own task
  app.linkUp();
  app.tasks.join();

  auto sent = sentStates();
  ASSERT_EQ(sent.size(), 2u);  // the start's activation repeats nothing
  EXPECT_EQ(
      boost::json::serialize(sent[0]),
      R"({"allowed":true,"perm":"granted","screen":"granted","engine":"ready","engineVersion":"1.4.0",)"
      R"("grants":{"physical":"on","terminal":"on"},"terminal":true})");
  EXPECT_EQ(sent[1], sent[0]);
  EXPECT_EQ(calls_.take(), Strings{});
  EXPECT_EQ(notes_.take(), Strings{});  // a standing answer is not announced again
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
      {"preset allow",
       "-",
       "allow",
       false,
       true,
       {"terminal.terminalNotice shown"},
       {connected},
       ""},
      {"preset deny",
       "-",
       "deny",
       false,
       false,
       {"terminal.StopAllFor off"},
       {},
       "터미널 명령이 꺼져 돌던 명령을 모두 끈다"},
      {"no window to ask",
       "-",
       "",
       false,
       false,
       {},
       {},
       "창을 띄우지 못해 컴퓨터 조작 준비 화면을 보일 수 없다"},
      {"the window asks", "-", "", true, false, {}, {}, ""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(path("app"));
    if (c.stored != "-") {
      ASSERT_TRUE(desktop::saveConsent(path("app"), c.stored, "", false));
    }
    d_.testConsent = c.preset;
    App& app = make();
    app.hasWindow = c.hasWindow;
    app.desktopStart();
    app.tasks.join();
    EXPECT_EQ(app.computer->allowed(), c.allowed) << c.name;
    EXPECT_EQ(calls_.take(), c.calls) << c.name;
    EXPECT_EQ(notes_.take(), c.notes) << c.name;
    if (!c.line.empty()) {
      EXPECT_TRUE(logged(c.line)) << c.name;
    } else {
      EXPECT_FALSE(logged("창을 띄우지 못해")) << c.name;
    }
  }
}

TEST_F(Computer, ToggleAndSetDesktop) {
  d_.canWindow = true;  // the window already says so: the terminal notice is only recorded
  App& app = make();
  app.toggleDesktop();
  EXPECT_TRUE(app.computer->allowed());
  EXPECT_EQ(desktop::loadConsent(path("app")).choice, "allowed");
  EXPECT_EQ(calls_.take(), Strings{"terminal.terminalNotice silent"});
  EXPECT_EQ(notes_.take(), Strings{texts::t("en", "desktopConnected")});

  app.toggleDesktop();
  app.tasks.join();
  EXPECT_FALSE(app.computer->allowed());
  EXPECT_EQ(desktop::loadConsent(path("app")).choice, "later");
  EXPECT_EQ(calls_.take(), Strings{"terminal.StopAllFor off"});

  auto sent = sentStates();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["allowed"], true);
  EXPECT_EQ(sent[1]["allowed"], false);
}

TEST_F(Computer, AnAnswerThatCannotBeWrittenIsLogged) {
  App& app = make();
  std::filesystem::create_directories(path("app/desktop-consent.json"));  // rename over it fails
  app.setDesktop(true);
  EXPECT_FALSE(app.computer->allowed());
  EXPECT_TRUE(logged("컴퓨터 조작 대답 기록 실패: "));
  EXPECT_EQ(calls_.take(), Strings{});
  EXPECT_EQ(notes_.take(), Strings{});
}

// The running app applies what `allow`, `deny` and `terminal off` wrote from another process,
// within about one poll interval; a marker left from before it started is dropped unread.
TEST_F(Computer, LoopAppliesAnswersFromTheCommandLine) {
  App& app = make();
  const std::string dir = path("app");
  const std::string marker = dir + "/desktop-consent-changed";
  ASSERT_TRUE(desktop::saveConsent(dir, "allowed", "before", false));
  write("app/desktop-consent-changed", "");

  int code = -1;
  std::jthread running([&] { code = app.loop(); });
  ASSERT_TRUE(eventually([&] { return !exists("app/desktop-consent-changed"); }));

  // `deny`: the answer, then the marker.
  ASSERT_TRUE(desktop::saveConsent(dir, "later", "", false));
  write("app/desktop-consent-changed", "");
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return !sentStates().empty(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 800ms);
  EXPECT_EQ(states_.back()["allowed"], false);
  EXPECT_TRUE(logged("터미널 명령으로 컴퓨터 조작 대답이 바뀌었다 (켜짐 false)"));
  EXPECT_FALSE(logged("(켜짐 true)"));  // the left-over marker was not acted on
  EXPECT_TRUE(eventually([&] { return calls_.take() == Strings{"terminal.StopAllFor off"}; }));

  // `allow`.
  ASSERT_TRUE(desktop::saveConsent(dir, "allowed", "", false));
  write("app/desktop-consent-changed", "");
  ASSERT_TRUE(eventually([&] { return app.computer->allowed(); }));
  EXPECT_EQ(notes_.take(1), Strings{texts::t("en", "desktopConnected")});
  EXPECT_EQ(calls_.take(1), Strings{"terminal.terminalNotice shown"});
  EXPECT_TRUE(logged("터미널 명령으로 컴퓨터 조작 대답이 바뀌었다 (켜짐 true)"));

  // `terminal off` writes the grants file only; the watcher finds it.
  ASSERT_TRUE(desktop::saveGrant(dir, "terminal", false));
  EXPECT_EQ(calls_.take(1), Strings{"terminal.StopAllFor off"});
  ASSERT_TRUE(
      eventually([&] { return !sentStates().empty() && states_.back()["terminal"] == false; }));
  EXPECT_FALSE(app.computer->terminalOn());

  ASSERT_TRUE(app.exit.tryPush(0));
  running.join();
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace qb
