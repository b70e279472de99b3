// The update loop: when it checks, when it holds back for work in progress, and the restart
// into the updated copy.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "app/core/app_core.hpp"
#include "appfiles/pid.hpp"
#include "base/inbox.hpp"

namespace qb {
namespace {

using namespace std::chrono_literals;

class UpdateLoop : public test::AppCore {
 protected:
  // Every check lands in `checks_` and answers `answer_`.
  App& makeChecking() {
    App& app = make();
    app.updateBusyRetry = 100ms;
    app.idlePoll = 20ms;
    app.updateCheck = [this](const Context&) -> Result<bool> {
      (void)checks_.tryPush(1);
      std::lock_guard lock(mu_);
      return answer_;
    };
    return app;
  }
  void answer(Result<bool> r) {
    std::lock_guard lock(mu_);
    answer_ = std::move(r);
  }
  // Whether a check comes within `within`.
  bool checked(std::chrono::milliseconds within = 5s) {
    return checks_.popUntil(Context::background(), Clock::now() + within).has_value();
  }
  std::future<void> runLoop(App& app) {
    return std::async(std::launch::async, [&app] { app.updateLoop(); });
  }

  base::Inbox<int> checks_{16};
  std::mutex mu_;
  Result<bool> answer_ = false;
};

TEST_F(UpdateLoop, ChecksOnANudgeOnlyOnceIdleAndOncePerPendingNudge) {
  App& app = makeChecking();
  chat_->isBusy = true;
  auto loop = runLoop(app);

  app.nudgeVersion("2.0.0");
  app.nudgeVersion("2.0.1");  // one nudge is pending: this one is dropped
  EXPECT_FALSE(checked(400ms)) << "checked while a chat runs";

  chat_->isBusy = false;
  EXPECT_TRUE(checked()) << "no check once idle";
  EXPECT_FALSE(checked(300ms)) << "two quick nudges made two checks";

  terminal_->isBusy = true;
  app.nudgeVersion("2.0.2");
  EXPECT_FALSE(checked(300ms)) << "checked while a terminal command runs";
  terminal_->isBusy = false;
  EXPECT_TRUE(checked());

  app.ctx.cancel();
  loop.get();
  EXPECT_FALSE(app.exit.tryPop());
}

TEST_F(UpdateLoop, AFailedCheckIsLoggedAndTheNextNudgeRetries) {
  App& app = makeChecking();
  answer(fail("네트워크 오류: 연결 실패"));
  auto loop = runLoop(app);
  app.nudgeVersion("2.0.0");
  ASSERT_TRUE(checked());
  EXPECT_FALSE(checked(300ms)) << "a failed check is retried before the next nudge";
  app.nudgeVersion("2.0.0");
  EXPECT_TRUE(checked());
  app.ctx.cancel();
  loop.get();
  EXPECT_TRUE(logged("자기 업데이트 실패: 네트워크 오류: 연결 실패\n"));
}

TEST_F(UpdateLoop, TheRegularTickChecksWithoutANudge) {
  App& app = makeChecking();
  app.updateTick = 50ms;
  auto loop = runLoop(app);
  EXPECT_TRUE(checked());
  EXPECT_TRUE(checked());
  app.ctx.cancel();
  loop.get();
}

TEST_F(UpdateLoop, AnUpdateRestartsOnceTheWorkIsDone) {
  ASSERT_TRUE(appfiles::writePid(path("app"), 4242));
  App& app = makeChecking();
  // A chat starts while the update is being put in place.
  app.updateCheck = [this](const Context&) -> Result<bool> {
    chat_->isBusy = true;
    (void)checks_.tryPush(1);
    return true;
  };
  auto loop = runLoop(app);
  app.nudgeVersion("2.0.0");
  ASSERT_TRUE(checked());
  EXPECT_FALSE(app.exit.popUntil(Context::background(), Clock::now() + 300ms))
      << "restarted while a chat runs";
  chat_->isBusy = false;
  EXPECT_EQ(app.exit.popUntil(Context::background(), Clock::now() + 5s), kExitUpdate);
  loop.get();  // the loop ends after asking for the restart
  EXPECT_EQ(appfiles::readPid(path("app")), 0);
  EXPECT_TRUE(logged("새 판으로 바꿈. 다시 시작\n"));
  const std::string waiting = "하는 일이 끝나면 새 판으로 다시 시작\n";
  const std::string all = log();
  EXPECT_NE(all.find(waiting), std::string::npos);
  EXPECT_EQ(all.find(waiting), all.rfind(waiting)) << "the wait is logged once";
}

TEST_F(UpdateLoop, CancellingWhileWaitingForIdleRestartsNothing) {
  App& app = makeChecking();
  app.updateCheck = [this](const Context&) -> Result<bool> {
    terminal_->isBusy = true;
    (void)checks_.tryPush(1);
    return true;
  };
  auto loop = runLoop(app);
  app.nudgeVersion("2.0.0");
  ASSERT_TRUE(checked());
  app.ctx.cancel();
  loop.get();
  EXPECT_FALSE(app.exit.tryPop());
}

}  // namespace
}  // namespace qb
