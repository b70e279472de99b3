// The service's engine part against the stand-in engine: starting with a session, every
// transport failure as a result, restarts, consent withdrawn mid-start, and shutdown.

#include "desktop/engine/engines.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <fstream>

#include "desktop/engine/extract.hpp"
#include "support/eventually.hpp"
#include "support/sandbox.hpp"

namespace qb::desktop {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The fixture provides a Service that already has consent, plus a factory for Engines. Its locate
// hook counts calls and defers to locate_, so each test can change where the engine is found. The
// mode file, which the peer reads through ENGINE_PEER_MODE=@path, selects how the peer behaves and
// can be rewritten between starts.
class EnginesTest : public test::Sandbox {
 protected:
  void SetUp() override {
    test::Sandbox::SetUp();
    svc_ =
        std::make_unique<Service>(Config{.os = Os::kLinux, .dir = path("app"), .available = true});
    ASSERT_TRUE(svc_->setAllowed(true));
    setMode("serve");
  }
  void TearDown() override {
    // Engines is destroyed before the Service that was passed to its constructor.
    engines_.reset();
    svc_.reset();
    test::Sandbox::TearDown();
  }

  void setMode(const std::string& mode) { write("mode", mode + "\n"); }

  EnginesConfig config() {
    return EnginesConfig{
        .os = Os::kLinux,
        .dir = path("app"),
        .appEnv = {"ENGINE_PEER_MODE=@" + path("mode"), "ENGINE_PEER_LOG=" + path("log")},
        .locate = [this]() -> Result<std::string> {
          ++located_;
          return locate_();
        },
        .env = {"EXTRA=1"},
        .sessionEnv = {},
        .startTimeout = 10s,
        .log = {},
    };
  }
  Engines& make(EnginesConfig cfg) {
    engines_ = std::make_unique<Engines>(std::move(cfg), *svc_);
    return *engines_;
  }
  Engines& make() { return make(config()); }

  // Every command the stand-in ran, as argument lists joined by spaces, with the session it
  // was given.
  std::vector<std::string> ran() const {
    std::vector<std::string> out;
    std::ifstream in(path("log"));
    for (std::string line; std::getline(in, line);) {
      const auto rec = json::parse(line).as_object();
      std::string s;
      for (const auto& a : rec.at("args").as_array()) s += std::string(a.as_string()) + " ";
      // The session is appended in brackets and is empty when the command got none, as in "session
      // start []" versus "mcp [s1]".
      s += "[" + std::string(rec.at("session").as_string()) + "]";
      out.push_back(s);
    }
    return out;
  }
  bool ranLine(const std::string& want) const {
    for (const auto& r : ran())
      if (r == want) return true;
    return false;
  }

  // Expects the start to report no error and returns whatever engine came back.
  std::shared_ptr<Engine> startOk(Engines& e) {
    auto [eng, res] = e.engine();
    EXPECT_TRUE(res.empty()) << res.error << ": " << res.message;
    return eng;
  }

  std::unique_ptr<Service> svc_;
  std::unique_ptr<Engines> engines_;
  std::atomic<int> located_{0};
  // By default, the engine is the program whose path QB_ENGINE_PEER holds.
  std::function<Result<std::string>()> locate_ = [] { return std::string(QB_ENGINE_PEER); };
};

TEST_F(EnginesTest, StartsOneEngineWithASessionAndKeepsIt) {
  auto& e = make();
  // The first start opens session s1 and runs the engine's mcp command inside it.
  auto eng = startOk(e);
  ASSERT_TRUE(eng);
  EXPECT_EQ(eng->session(), "s1");
  EXPECT_EQ(e.current(), eng);
  EXPECT_EQ(svc_->state().engine, "ready");
  EXPECT_EQ(startOk(e), eng) << "a live engine is reused";
  EXPECT_EQ(located_.load(), 1) << "the path is kept once found";

  auto echo = eng->callTool("echo", {}, 5s);
  ASSERT_TRUE(echo);
  // The echo tool replies with the session it sees, which shows the engine process received s1.
  EXPECT_EQ(json::parse(echo->content.at(0).text).at("session"), "s1");
  const auto env = e.engineEnv();
  const std::vector<std::string> want = {"AGENT_DESKTOP_HOME=" + path("app/engine-state"),
                                         "EXTRA=1"};
  EXPECT_EQ(env, want);
  EXPECT_TRUE(ranLine("session start --cursor --no-trace []"));
  EXPECT_TRUE(ranLine("mcp [s1]"));
}

TEST_F(EnginesTest, AStartThatFailsEndsItsSessionAndMarksTheEngineFailed) {
  setMode("stderr-exit");
  auto& e = make();
  auto [eng, res] = e.engine();
  EXPECT_EQ(eng, nullptr);
  EXPECT_EQ(res.error, "engine_failed");
  EXPECT_EQ(res.message,
            "the engine could not start: 엔진이 끝났습니다: why it failed: 화면을 찾지 못함");
  // The session already opened for the failed start is ended rather than left open.
  EXPECT_TRUE(ranLine("session end --session s1 []"));
  EXPECT_EQ(svc_->state().engine, "failed");

  setMode("serve");
  EXPECT_TRUE(startOk(e));
  EXPECT_EQ(svc_->state().engine, "ready") << "the next good start clears the flag";
}

TEST_F(EnginesTest, LocateFailures) {
  locate_ = [] { return Result<std::string>(fail(kNoEngine)); };
  auto& e = make();
  auto [none, missing] = e.engine();
  // kNoEngine maps to engine_missing with no message. Any other locate error becomes engine_failed
  // with its reason shortened: "disk full" plus 300 x's comes back with only 190 of them. The
  // locate is tried again on the next call.
  EXPECT_EQ(missing.error, "engine_missing");
  EXPECT_EQ(missing.message, "");
  EXPECT_EQ(svc_->state().engine, "failed");

  locate_ = [] { return Result<std::string>(fail("disk full " + std::string(300, 'x'))); };
  auto [none2, broken] = e.engine();
  EXPECT_EQ(broken.error, "engine_failed");
  EXPECT_EQ(broken.message, "the engine was not found: disk full " + std::string(190, 'x'));

  locate_ = [] { return std::string(QB_ENGINE_PEER); };
  EXPECT_TRUE(startOk(e)) << "a failed locate is tried again";
}

TEST_F(EnginesTest, AnEngineThatEndsIsDroppedAndTheNextCallStartsAnother) {
  auto& e = make();
  auto eng = startOk(e);
  ASSERT_TRUE(eng);
  auto crashed = eng->callTool("crash", {}, 5s);
  ASSERT_FALSE(crashed);
  // engineErr turns the failed call into a result and drops the crashed engine, so current returns
  // null and that engine's session is ended.
  const CallResult res = e.engineErr(eng, crashed.error());
  EXPECT_EQ(res.error, "engine_failed");
  EXPECT_EQ(res.message, "the engine stopped and is restarting. Start again with desktop_snapshot");
  EXPECT_EQ(e.current(), nullptr);
  EXPECT_TRUE(ranLine("session end --session s1 []")) << "the ended engine's session is ended";

  auto next = startOk(e);
  ASSERT_TRUE(next);
  EXPECT_NE(next, eng);
  EXPECT_TRUE(next->callTool("echo", {}, 5s));
}

TEST_F(EnginesTest, ADeadEngineIsReplacedWithoutACallFailingFirst) {
  auto& e = make();
  auto eng = startOk(e);
  ASSERT_TRUE(eng);
  (void)eng->callTool("crash", {}, 5s);
  // engine() replaces the dead engine even though engineErr was never told about the crash.
  ASSERT_TRUE(eng->isDead());
  auto next = startOk(e);
  ASSERT_TRUE(next);
  EXPECT_NE(next, eng);
}

TEST_F(EnginesTest, ATimedOutCallDropsTheEngine) {
  auto& e = make();
  auto eng = startOk(e);
  ASSERT_TRUE(eng);
  auto slow = eng->callTool("slow", {}, 200ms);
  ASSERT_FALSE(slow);
  const CallResult res = e.engineErr(eng, slow.error());
  EXPECT_EQ(res.error, "timeout");
  EXPECT_EQ(
      res.message,
      "the engine did not finish in time and is restarting. Start again with desktop_snapshot");
  // A call that times out kills the engine as well as returning timeout.
  EXPECT_TRUE(eng->isDead());
  EXPECT_EQ(e.current(), nullptr);

  const CallResult other = e.engineErr(eng, Error("tool said " + std::string(400, 'y')));
  EXPECT_EQ(other.error, "engine_failed");
  // An arbitrary error gives engine_failed, with its message cut to 300 bytes.
  EXPECT_EQ(other.message.size(), 300u);
}

TEST_F(EnginesTest, ConsentWithdrawnDuringAStartThrowsTheEngineAway) {
  auto& e = make();
  // Withdrawn and given again while the engine is located: the generation has moved on.
  locate_ = [this]() -> Result<std::string> {
    EXPECT_TRUE(svc_->setAllowed(false));
    EXPECT_TRUE(svc_->setAllowed(true));
    return std::string(QB_ENGINE_PEER);
  };
  auto [eng, res] = e.engine();
  EXPECT_EQ(eng, nullptr);
  EXPECT_EQ(res.error, "not_allowed");
  EXPECT_EQ(e.current(), nullptr);
  EXPECT_TRUE(ranLine("session end --session s1 []")) << "the thrown-away engine's session";
}

TEST_F(EnginesTest, WithdrawingConsentStopsTheEngine) {
  auto& e = make();
  auto eng = startOk(e);
  ASSERT_TRUE(eng);
  // Withdrawing consent kills the running engine at once and clears current.
  ASSERT_TRUE(svc_->setAllowed(false));
  EXPECT_TRUE(eng->isDead());
  EXPECT_EQ(e.current(), nullptr);
}

TEST_F(EnginesTest, ThePhysicalTwinSharesTheSessionAndCanBeKilledAlone) {
  auto& e = make();
  auto eng = startOk(e);
  ASSERT_TRUE(eng);
  // physicalEngine starts a second, headed engine process that shares the main engine's session.
  auto [twin, res] = e.physicalEngine(eng);
  ASSERT_TRUE(res.empty()) << res.message;
  ASSERT_TRUE(twin);
  auto echo = twin->callTool("echo", {}, 5s);
  ASSERT_TRUE(echo);
  const auto seen = json::parse(echo->content.at(0).text);
  EXPECT_EQ(seen.at("headed"), true);
  EXPECT_EQ(seen.at("session"), "s1");
  EXPECT_EQ(e.physicalEngine(eng).first, twin) << "a live twin is reused";

  // The physical grant turned off kills the twin; the engine stays.
  ASSERT_TRUE(svc_->setGrant("physical", false));
  EXPECT_TRUE(twin->isDead());
  EXPECT_FALSE(eng->isDead());

  auto [twin2, res2] = e.physicalEngine(eng);
  ASSERT_TRUE(twin2);
  auto crashed = twin2->callTool("crash", {}, 5s);
  ASSERT_FALSE(crashed);
  // physicalErr drops only the twin: eng->physical() becomes null while current still returns eng.
  const CallResult err = e.physicalErr(eng, twin2, crashed.error());
  EXPECT_EQ(err.error, "engine_failed");
  EXPECT_EQ(err.message,
            "the physical input engine stopped and will restart. Check the result with "
            "desktop_snapshot before trying again");
  EXPECT_EQ(eng->physical(), nullptr);
  EXPECT_EQ(e.current(), eng) << "the engine itself is kept";

  eng->kill();
  // Once the main engine has been killed, physicalEngine refuses instead of starting a twin.
  auto [late, lateRes] = e.physicalEngine(eng);
  EXPECT_EQ(late, nullptr);
  EXPECT_EQ(lateRes.message, "the engine is restarting. Start again with desktop_snapshot");
}

TEST_F(EnginesTest, ADisplayThatAppearsRestartsTheEngine) {
  auto cfg = config();
  auto display = std::make_shared<std::atomic<bool>>(false);
  // sessionEnv is consulted when an engine starts. While it gives no DISPLAY, the engine reports
  // noDisplay; once it does, displayNow is true and engine() replaces the running engine with one
  // that has a display.
  cfg.sessionEnv = [display] {
    return *display ? std::vector<std::string>{"DISPLAY=:7"} : std::vector<std::string>{};
  };
  auto& e = make(std::move(cfg));
  auto eng = startOk(e);
  ASSERT_TRUE(eng);
  EXPECT_TRUE(eng->noDisplay());
  EXPECT_EQ(startOk(e), eng);
  *display = true;
  EXPECT_TRUE(e.displayNow());
  auto next = startOk(e);
  ASSERT_TRUE(next);
  EXPECT_NE(next, eng);
  EXPECT_FALSE(next->noDisplay());
  EXPECT_TRUE(eng->isDead());
}

TEST_F(EnginesTest, SessionsLeftOpenAreEndedOnce) {
  write("app/engine-state/sessions/old-1/session.json", R"({"id":"old-1","ended_at":null})");
  write("app/engine-state/sessions/done/session.json",
        R"({"id":"done","ended_at":"2026-01-01T00:00:00Z"})");
  auto& e = make();
  // Ending stale sessions starts on its own once Engines is made, so the test waits for it. The
  // explicit call and the later start must not end old-1 a second time.
  ASSERT_TRUE(test::eventually([&] { return ranLine("session end --session old-1 []"); }));
  e.endStaleSessions();
  startOk(e);
  int ends = 0;
  for (const auto& r : ran()) ends += r == "session end --session old-1 []";
  EXPECT_EQ(ends, 1);
  // A session whose ended_at is set is not ended.
  EXPECT_FALSE(ranLine("session end --session done []"));
}

TEST_F(EnginesTest, CloseRetiresTheEngineAndRefusesLaterCalls) {
  auto& e = make();
  auto eng = startOk(e);
  ASSERT_TRUE(eng);
  e.close();
  EXPECT_TRUE(eng->isDead());
  EXPECT_TRUE(ranLine("session end --session s1 []"));
  auto [none, res] = e.engine();
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(res.error, "engine_failed");
  // After close, engine() refuses with a shutdown message, and calling close a second time is
  // allowed.
  EXPECT_EQ(res.message, "the app is shutting down");
  e.close();
}

TEST_F(EnginesTest, RunCliUsesTheEngineEnvironment) {
  auto& e = make();
  auto out = e.runCli(5s, {"session", "start"});
  ASSERT_TRUE(out) << out.error().text();
  // runCli returns the command's output, which here holds the new session's id.
  EXPECT_NE(out->find("\"session_id\":\"s1\""), std::string::npos);
  // The stand-in wrote the session under AGENT_DESKTOP_HOME.
  EXPECT_TRUE(exists("app/engine-state/sessions/s1/session.json"));
}

}  // namespace
}  // namespace qb::desktop
