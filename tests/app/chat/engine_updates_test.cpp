// The engine update queue against fake engines, a fake chat manager and test time: acceptance
// and its refusals, the rate window, the queue timers, updates never overlapping a chat run,
// chat runs that wait for and then cut short an update, sign-ins, remembered failures, the
// view and status shapes, and closing.

#include "app/chat/engine_updates.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <future>
#include <thread>

#include "base/inbox.hpp"
#include "support/eventually.hpp"

namespace qb {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Tests the engine update queue made by EngineUpdates::create, driven through hooks whose lambdas
// read and record fixture state under one mutex and through manual timers, so a time limit fires
// only when a test advances the clock. The fake update posts its engine to an inbox, then blocks
// on a gate context until release() opens it or, unless stubborn, until the queue cancels the
// update's own context; the gate starts open, so updates end at once by default. Requests that
// would block run on std::async threads, and tests poll with eventually() or ready() because
// replies and notifications can land after a call returns.
std::string j(const AppActionReply& r) { return boost::json::serialize(toJson(r)); }

using ::qb::test::eventually;

// Bounds each wait on a worker future at 5 s of real time, so a hung queue fails the check instead
// of hanging the test.
template <class T>
bool ready(std::future<T>& f) {
  return f.wait_for(5s) == std::future_status::ready;
}

class Updates : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }
  // Opens the gate before dropping the queue so an update blocked in fakeUpdate can return instead
  // of holding the queue's thread.
  void TearDown() override {
    release();
    q_.reset();
  }

  // A new queue (and a clean record of what it did).
  void fresh() {
    // Opens any gate the last case left closed before resetting, so an update still blocked can
    // finish while the old queue is destroyed.
    release();
    q_.reset();
    std::lock_guard lock(mu_);
    logs_.clear();
    emits_ = sends_ = rechecks_ = measures_ = measuredOnce_ = 0;
    // Drains start notices left by the previous queue so startedOne() and started_.size() see only
    // this queue's updates.
    while (started_.tryPop()) {
    }
    // The queue gets the manual timers, so none of its limits expire unless a test calls
    // advance().
    q_ = EngineUpdates::create(Context::background(), hooks(), mt_);
  }

  // Every hook only reads or bumps fixture state under mu_, so tests can change what the queue
  // sees (a missing command, a busy engine, a new version) between calls, and the counters show
  // how often the queue measured, notified or rechecked.
  EngineUpdateHooks hooks() {
    EngineUpdateHooks h;
    h.cliFound = [this](const std::string& e) {
      std::lock_guard lock(mu_);
      // operator[] inserts false for an engine not in the map, so such an engine reads as having
      // no command.
      return cli_[e];
    };
    h.runBusy = [this](const std::string& e) {
      std::lock_guard lock(mu_);
      // An engine never marked reads as not busy, for the same reason.
      return busy_[e];
    };
    h.ensureDirs = [] { return Status{}; };
    h.update = [this](const Context& ctx, const std::string& e) { return fakeUpdate(ctx, e); };
    h.measureEngine = [this](const Context&, const std::string&) {
      std::lock_guard lock(mu_);
      ++measures_;
    };
    h.measureOne = [this](const Context&, const std::string&) {
      std::lock_guard lock(mu_);
      ++measuredOnce_;
    };
    h.rowsOf = [this](const std::string& e) { return rows(e); };
    h.emitEngines = [this] {
      std::lock_guard lock(mu_);
      ++emits_;
    };
    h.sendEngines = [this] {
      std::lock_guard lock(mu_);
      ++sends_;
    };
    h.recheck = [this] {
      std::lock_guard lock(mu_);
      ++rechecks_;
    };
    h.log = [this](std::string_view s) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(s);
    };
    return h;
  }

  // Reads version_ afresh on each call, so changing it (directly or through after_) changes what
  // the queue sees next; an empty version gives a failing install row with not_found and an
  // unknown login row, otherwise both rows pass with that version.
  std::vector<agent::Row> rows(const std::string& e) {
    std::lock_guard lock(mu_);
    const std::string v = version_[e];
    if (v.empty())
      return {{e + "_install", false, "", "not_found"}, {e + "_login", std::nullopt, "", "no_cli"}};
    return {{e + "_install", true, v, ""}, {e + "_login", true, "", ""}};
  }

  // Waits for the gate (or, unless stubborn, the update's cancellation), then answers `outcome`.
  std::pair<std::string, Status> fakeUpdate(const Context& ctx, const std::string& e) {
    // The gate and the stubborn flag are copied under the lock so block() or release() on the test
    // thread cannot race the wait; the context is kept so tests can see when the queue has
    // cancelled it.
    Context g;
    bool stub = false;
    {
      std::lock_guard lock(mu_);
      g = gate_;
      stub = stubborn_;
      lastCtx_ = ctx;
    }
    // The notice goes out before blocking, so startedOne() tells a test the update is under way.
    started_.tryPush(e);
    // A stubborn update waits only for the gate and ignores its own cancellation, as a command
    // that survives being killed.
    if (stub) {
      g.wait();
    } else {
      // Otherwise it waits on a child of its own context that the gate's completion also cancels,
      // so either release() or the queue's cancel ends the wait.
      const Context w = ctx.withCancel();
      auto sub = g.onDone([w] { w.cancel(); });
      w.wait();
    }
    // A gate still closed means the wait ended through the queue's cancel, so the answer is the
    // error stored on the update's context instead of outcome_.
    if (!g.done()) return {"", std::unexpected(*ctx.err())};
    std::lock_guard lock(mu_);
    // Only a successful outcome with a non-empty after_ installs a new version, which rows() then
    // reports.
    if (outcome_.second && !after_.empty()) version_[e] = after_;
    return outcome_;
  }

  // Updates from now on wait until release().
  void block(bool stub = false) {
    std::lock_guard lock(mu_);
    // Updates that already copied the old gate keep it, so block() affects only updates that start
    // afterwards.
    gate_ = Context::background().withCancel();
    stubborn_ = stub;
  }
  void release() {
    std::lock_guard lock(mu_);
    gate_.cancel();
  }

  bool startedOne(const std::string& e) {
    // Consumes the next start notice, waiting up to 5 s, so each start is matched once and in
    // order.
    auto got = started_.pop(Context::background().withTimeout(5s));
    return got && *got == e;
  }
  bool logged(const std::string& line) {
    std::lock_guard lock(mu_);
    return std::ranges::find(logs_, line) != logs_.end();
  }
  // Taking the counter by reference makes the read happen under mu_, since the hooks bump counters
  // from the queue's threads.
  int count(const int& n) {
    std::lock_guard lock(mu_);
    return n;
  }
  void setBusy(const std::string& e, bool b) {
    std::lock_guard lock(mu_);
    busy_[e] = b;
  }
  // The update requested by the service, which waits for its outcome.
  std::future<AppActionReply> serverUpdate(const std::string& e) {
    // Runs on its own thread because request() does not return while a started update is blocked.
    return std::async(std::launch::async, [this, e] { return q_->request(e, "server"); });
  }
  std::future<std::string> hold(const std::string& e, const Context& stop = Context::background()) {
    // Also on its own thread, since hold() waits for a running update of that engine.
    return std::async(std::launch::async, [this, e, stop] { return q_->hold(e, stop); });
  }
  // Wait until `n` timers are armed (a waiting thread has set its limit).
  bool armed(std::size_t n) {
    // A waiting thread arms its timer only after it starts, so tests wait for the count before
    // advancing; advancing earlier would pass before the limit exists.
    return eventually([&] { return mt_.pending() == n; });
  }

  base::ManualTimers mt_;
  std::mutex mu_;
  std::map<std::string, bool> cli_{{"claude", true}, {"codex", true}};
  std::map<std::string, bool> busy_;
  std::map<std::string, std::string> version_{{"claude", "2.1.400"}, {"codex", "0.51.0"}};
  std::pair<std::string, Status> outcome_{"", {}};
  std::string after_;  // the version a successful update installs
  // Starts cancelled, which is the open state: updates finish at once until block() installs a new
  // gate.
  Context gate_ = [] {
    Context c = Context::background().withCancel();
    c.cancel();
    return c;
  }();
  bool stubborn_ = false;  // the update ignores being cancelled
  Context lastCtx_;
  base::Inbox<std::string> started_{16};
  Strings logs_;
  int emits_ = 0, sends_ = 0, rechecks_ = 0, measures_ = 0, measuredOnce_ = 0;
  std::shared_ptr<EngineUpdates> q_;
};

// Traces updateReply's choices: success with an ok install row gives done and its version; success
// with a failing row or none is failed with the hand command; the no-command error gives no_cli
// without a command; the time limit, the deadline, and a cancel with late set give timeout; other
// cancels and errors give failed. Wrapped errors map the same, while bare matching text does not.
TEST(UpdateReply, FromTheCheckersOutcome) {
  const std::vector<agent::Row> good{{"claude_install", true, "2.1.401", ""}};
  const std::vector<agent::Row> bad{{"claude_install", false, "2.1.300", "too_old"}};
  const Status ok{};
  const auto err = [](std::string t) -> Status { return fail(std::move(t)); };
  struct Case {
    const char* name;
    std::vector<agent::Row> rows;
    Status result;
    bool late;
    std::string want;
  };
  const std::vector<Case> cases{
      {"success", good, ok, false, R"({"ok":true,"state":"done","version":"2.1.401"})"},
      {"success, late", good, ok, true, R"({"ok":true,"state":"done","version":"2.1.401"})"},
      {"success, install not ok", bad, ok, false,
       R"({"ok":false,"error":"failed","command":"claude update"})"},
      {"success, no rows",
       {},
       ok,
       false,
       R"({"ok":false,"error":"failed","command":"claude update"})"},
      {"missing command", good, fail(agent::kUpdateNoCli), false,
       R"({"ok":false,"error":"no_cli"})"},
      {"missing command, wrapped", good,
       std::unexpected(Error::of(agent::kUpdateNoCli).wrap("claude")), false,
       R"({"ok":false,"error":"no_cli"})"},
      {"time limit", good, fail(agent::kUpdateTimedOut), false,
       R"({"ok":false,"error":"timeout","command":"claude update"})"},
      {"time limit, wrapped", good,
       std::unexpected(Error::of(agent::kUpdateTimedOut).wrap("claude")), false,
       R"({"ok":false,"error":"timeout","command":"claude update"})"},
      // The errors are known by what they are, not by their words: another error with the
      // same text is a plain failure.
      {"the missing command's words alone", good, err("엔진 CLI 를 찾지 못했습니다"), false,
       R"({"ok":false,"error":"failed","command":"claude update"})"},
      {"the time limit's words alone", good, err("업데이트가 제한 시간 안에 끝나지 않았습니다"),
       false, R"({"ok":false,"error":"failed","command":"claude update"})"},
      {"deadline", good, fail(kDeadlineExceeded), false,
       R"({"ok":false,"error":"timeout","command":"claude update"})"},
      {"cut short by a run", good, fail(kCancelled), true,
       R"({"ok":false,"error":"timeout","command":"claude update"})"},
      {"cancelled otherwise", good, fail(kCancelled), false,
       R"({"ok":false,"error":"failed","command":"claude update"})"},
      {"command failed", good, fail(agent::kUpdateFailed), false,
       R"({"ok":false,"error":"failed","command":"claude update"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(j(updateReply("claude", c.rows, c.result, c.late)), c.want) << c.name;
}

// A default reply serializes to ok:false alone, so empty strings, empty rows and a false signingIn
// are left out; the full reply fixes the key order, prints a nullopt ok as null and drops a row's
// empty fields.
TEST(ActionReply, KeysInOrderEmptyOnesLeftOut) {
  AppActionReply r;
  EXPECT_EQ(j(r), R"({"ok":false})");
  r = {true,
       "queued",
       {{"codex_install", true, "0.51.0", ""}, {"codex_probe", std::nullopt, "", "not_run"}},
       "0.51.0",
       "e",
       "codex update",
       "timeout",
       true};
  EXPECT_EQ(
      j(r),
      R"({"ok":true,"state":"queued","rows":[{"id":"codex_install","ok":true,"version":"0.51.0"},)"
      R"({"id":"codex_probe","ok":null,"detail":"not_run"}],"version":"0.51.0","error":"e",)"
      R"("command":"codex update","updateError":"timeout","signingIn":true})");
}

// Each case starts a fresh queue, runs its setup, then checks the refusal word, the log line, the
// rechecks and the emits caused by the refused request itself; in these cases only a button
// request with no command asks for a recheck, and none emits.
TEST_F(Updates, Refusals) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string engine, source, want, log;
    int rechecks = 0, emits = 0;
  };
  // Kept outside the cases so a sign-in begun in setup lives until it is released after the
  // checks.
  std::optional<EngineUpdates::SignIn> signIn;
  const std::vector<Case> cases{
      {"engine outside the list", [] {}, "gemini", "server",
       R"({"ok":false,"error":"unsupported"})", ""},
      {"closed", [&] { (void)q_->close(); }, "claude", "server", R"({"ok":false,"error":"failed"})",
       "엔진 업데이트 claude: failed (server)"},
      {"update queued",
       [&] {
         // Keeps the engine busy so the first request stays queued and the second finds an update
         // already waiting.
         setBusy("claude", true);
         (void)q_->request("claude", "server");
       },
       "claude", "button", R"({"ok":false,"error":"busy"})", "엔진 업데이트 claude: busy (button)"},
      {"sign-in under way", [&] { signIn = q_->loginStart("codex"); }, "codex", "server",
       R"({"ok":false,"error":"busy"})", "엔진 업데이트 codex: busy (server)"},
      {"no command, server", [&] { cli_["claude"] = false; }, "claude", "server",
       R"({"ok":false,"error":"no_cli"})", "엔진 업데이트 claude: no_cli (server)"},
      {"no command, button", [&] { cli_["claude"] = false; }, "claude", "button",
       R"({"ok":false,"error":"no_cli"})", "엔진 업데이트 claude: no_cli (button)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // fresh() does not reset these maps, and the no-command and queued cases change them.
    cli_ = {{"claude", true}, {"codex", true}};
    busy_.clear();
    fresh();
    c.setup();
    // Counted after setup, so the emit from the queued case's first request is not charged to the
    // refusal.
    const int emitsBefore = count(emits_);
    EXPECT_EQ(j(q_->request(c.engine, c.source)), c.want);
    if (!c.log.empty()) {
      EXPECT_TRUE(logged(c.log));
    }
    EXPECT_EQ(count(rechecks_), c.rechecks);
    EXPECT_EQ(count(emits_) - emitsBefore, c.emits);
    // Releases the sign-in before the next fresh() drops the queue that granted it.
    if (signIn) {
      signIn->release();
      signIn.reset();
    }
  }
  // fresh() drains earlier notices, so this checks that the last case's requests started nothing.
  EXPECT_EQ(started_.size(), 0u);
}

TEST_F(Updates, StartsAtOnceWhenFreeAndReportsTheOutcome) {
  after_ = "2.1.401";
  outcome_ = {"changed 3 packages\nupdated to 2.1.401", {}};
  // With the gate open, request() returns only after the update ends, so the reply already carries
  // the version set through after_.
  EXPECT_EQ(j(q_->request("claude", "server")),
            R"({"ok":true,"state":"done","version":"2.1.401"})");
  EXPECT_TRUE(startedOne("claude"));
  // The log shows zero seconds because manual time never moved during the update.
  EXPECT_TRUE(logged("엔진 업데이트 claude: done 2.1.401 (0초)"));
  EXPECT_TRUE(logged("엔진 업데이트 claude: 출력 끝: changed 3 packages\nupdated to 2.1.401"));
  EXPECT_EQ(count(measures_), 1);
  // The window and the service are told after the reply is final.
  EXPECT_TRUE(
      eventually([&] { return count(emits_) == 2 && count(sends_) == 1; }));  // accepted, finished
  // swapOf turns odd when an update starts and even when it ends, so one finished update leaves 2
  // and an untouched engine 0.
  EXPECT_EQ(q_->swapOf("claude"), 2u);
  EXPECT_EQ(q_->swapOf("codex"), 0u);
  EXPECT_FALSE(q_->active());
  EXPECT_TRUE(q_->view().failed.empty());
}

// A successful update whose version cannot be read is measured a second time before it counts as
// failed, so measureEngine runs twice.
TEST_F(Updates, NoVersionAfterSuccessMeasuresAgain) {
  after_ = "";
  outcome_ = {"", {}};
  {
    std::lock_guard lock(mu_);
    version_["codex"] = "";
  }
  EXPECT_EQ(j(q_->request("codex", "server")),
            R"({"ok":false,"error":"failed","command":"codex update"})");
  EXPECT_TRUE(logged("엔진 업데이트 codex: 새 버전을 못 읽어 한 번 더 잼"));
  EXPECT_TRUE(logged("엔진 업데이트 codex: failed (0초)"));
  EXPECT_EQ(count(measures_), 2);
}

TEST_F(Updates, RateWindowIsThreePerEnginePerHour) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(j(q_->request("claude", "server")),
              R"({"ok":true,"state":"done","version":"2.1.400"})")
        << i;
    // Accepted at 0, 10 and 20 minutes; the clock stands at 30 minutes when the loop ends.
    mt_.advance(10min);
  }
  ASSERT_TRUE(eventually([&] { return count(sends_) == 3; }));  // every update has finished
  // At 30 minutes: the fourth within the hour.
  EXPECT_EQ(j(q_->request("claude", "server")), R"({"ok":false,"error":"rate_limited"})");
  EXPECT_TRUE(logged("엔진 업데이트 claude: rate_limited (server)"));
  EXPECT_TRUE(q_->view().failed.empty());
  // From the button it also shows as a failure with the hand command, but not in the status.
  const int before = count(emits_);
  EXPECT_EQ(j(q_->request("claude", "button")), R"({"ok":false,"error":"rate_limited"})");
  EXPECT_EQ(count(emits_), before + 1);
  EXPECT_EQ(q_->view().failed, (std::map<std::string, std::string>{{"claude", "claude update"}}));
  EXPECT_EQ(q_->status("claude").updateError, "");
  // Other engines have their own window.
  EXPECT_TRUE(q_->request("codex", "server").ok);
  // An hour after the first, one slot is free again, and an accepted update forgets the failure.
  mt_.advance(30min);
  EXPECT_TRUE(q_->request("claude", "server").ok);
  EXPECT_TRUE(q_->view().failed.empty());
  EXPECT_EQ(j(q_->request("claude", "server")), R"({"ok":false,"error":"rate_limited"})");
}

TEST_F(Updates, NeverStartsWhileAChatRunsThenStartsWhenItEnds) {
  setBusy("claude", true);
  EXPECT_EQ(j(q_->request("claude", "server")), R"({"ok":true,"state":"queued"})");
  EXPECT_TRUE(logged("엔진 업데이트 claude: 도는 실행 · 로그인이 끝나기를 기다림 (server)"));
  EXPECT_EQ(count(emits_), 1);
  EXPECT_TRUE(q_->updating("claude"));
  EXPECT_TRUE(q_->running().empty());
  EXPECT_EQ(q_->view().updating, Strings{"claude"});
  EXPECT_EQ(q_->status("claude").state, "queued");
  // A queued update does not hold up a new run of the engine.
  EXPECT_EQ(q_->hold("claude", Context::background()), "");

  // One second short of the 600 s queue limit, so the queued update is still waiting.
  mt_.advance(599s);
  q_->runEnded("claude");  // another run still uses the engine
  EXPECT_EQ(started_.size(), 0u);
  EXPECT_EQ(q_->swapOf("claude"), 0u);

  // Blocks the update so the running state can be checked before it ends.
  block();
  setBusy("claude", false);
  q_->runEnded("claude");
  ASSERT_TRUE(startedOne("claude"));
  EXPECT_EQ(q_->running(), Strings{"claude"});
  EXPECT_EQ(q_->swapOf("claude") % 2, 1u);
  EXPECT_EQ(q_->status("claude").state, "running");
  EXPECT_EQ(mt_.pending(), 0u);  // the queue timer is stopped
  release();
  EXPECT_TRUE(eventually([&] { return !q_->active(); }));
  EXPECT_EQ(q_->swapOf("claude"), 2u);
}

// At exactly 600 s in the queue the update is dropped and remembered with a timeout error, and a
// later end of the run does not revive it.
TEST_F(Updates, QueuedTooLongIsCancelledAndRemembered) {
  setBusy("codex", true);
  EXPECT_EQ(q_->request("codex", "server").state, "queued");
  mt_.advance(600s);
  EXPECT_FALSE(q_->updating("codex"));
  EXPECT_TRUE(logged("엔진 업데이트 codex: 실행 · 로그인이 끝나지 않아 취소"));
  EXPECT_EQ(q_->view().failed, (std::map<std::string, std::string>{{"codex", "codex update"}}));
  EXPECT_EQ(q_->status("codex").updateError, "timeout");
  setBusy("codex", false);
  q_->runEnded("codex");
  EXPECT_EQ(started_.size(), 0u);
}

// An update blocks while a new run's hold waits up to 300 s: the update ending first, or the run's
// stop context being cancelled, lets the hold go ahead with an empty code; at 300 s the update is
// cancelled and answers timeout; a stubborn update still present after a further 10 s grace makes
// the hold answer internal, though the update later succeeds.
TEST_F(Updates, AChatRunDuringAnUpdateWaitsThenCutsItShort) {
  enum Ending { kEndsInTime, kStopped, kCutShort, kStuck };
  struct Case {
    const char* name;
    Ending ending;
    bool held;  // hold answers go ahead
    std::string reply;
  };
  const std::vector<Case> cases{
      {"update ends in time", kEndsInTime, true,
       R"({"ok":true,"state":"done","version":"2.1.400"})"},
      {"the run is stopped", kStopped, true, R"({"ok":true,"state":"done","version":"2.1.400"})"},
      {"cut short after 300 s", kCutShort, true,
       R"({"ok":false,"error":"timeout","command":"claude update"})"},
      // It ignored the kill and, in the end, did its job.
      {"does not go away", kStuck, false, R"({"ok":true,"state":"done","version":"2.1.400"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    mt_.advance(2h);  // a fresh rate window
    block(c.ending == kStuck);
    auto update = serverUpdate("claude");
    ASSERT_TRUE(startedOne("claude"));
    const Context stop = Context::background().withCancel();
    auto held = hold("claude", stop);
    ASSERT_TRUE(armed(1));  // waiting up to 300 s
    switch (c.ending) {
      case kEndsInTime:
        // One second before the 300 s limit, so the update ends in time.
        mt_.advance(299s);
        release();
        break;
      case kStopped:
        stop.cancel();
        break;
      case kCutShort:
        mt_.advance(300s);
        break;
      case kStuck:
        mt_.advance(300s);
        // The queue cancels the update's context at 300 s; only then is the 10 s grace timer
        // armed.
        ASSERT_TRUE(eventually([&] { return lastCtx_.done(); }));
        ASSERT_TRUE(armed(1));  // waiting up to 10 s more
        // One second short of the grace, so the hold must still be waiting.
        mt_.advance(9s);
        EXPECT_EQ(held.wait_for(0s), std::future_status::timeout);
        mt_.advance(1s);
        break;
    }
    ASSERT_TRUE(ready(held));
    const std::string code = held.get();
    EXPECT_EQ(code, c.held ? "" : "internal");
    if (!c.held) {
      EXPECT_TRUE(logged("엔진 업데이트 claude: 껐지만 없어지지 않아 새 실행을 끝냄"));
    }
    // Opens the gate in every case so the update future can finish.
    release();
    ASSERT_TRUE(ready(update));
    EXPECT_EQ(j(update.get()), c.reply);
  }
}

// After an update was cut short and outlived its grace, a later hold skips the 300 s wait and
// waits only the 10 s grace, shown by the next due timer being 10 s away.
TEST_F(Updates, ALaterRunWaitsOnlyTheGraceForAnUpdateAlreadyCutShort) {
  block(true);
  auto update = serverUpdate("codex");
  ASSERT_TRUE(startedOne("codex"));
  auto first = hold("codex");
  ASSERT_TRUE(armed(1));
  mt_.advance(300s);
  ASSERT_TRUE(armed(1));
  mt_.advance(10s);
  ASSERT_TRUE(ready(first));
  EXPECT_EQ(first.get(), "internal");
  auto second = hold("codex");
  ASSERT_TRUE(armed(1));
  EXPECT_EQ(mt_.nextDue(), mt_.now() + 10s);
  mt_.advance(10s);
  ASSERT_TRUE(ready(second));
  EXPECT_EQ(second.get(), "internal");
  release();
  ASSERT_TRUE(ready(update));
}

TEST_F(Updates, SignIns) {
  auto s = q_->loginStart("claude");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->ctx.done());
  EXPECT_TRUE(q_->status("claude").signingIn);
  EXPECT_FALSE(q_->status("codex").signingIn);

  // A button update cancels the sign-in and waits 10 s for it to end.
  block();
  EXPECT_EQ(j(q_->request("claude", "button")), R"({"ok":true,"state":"queued"})");
  EXPECT_TRUE(s->ctx.done());
  // The engine being updated refuses a new sign-in, while another engine still grants one.
  EXPECT_FALSE(q_->loginStart("claude"));
  EXPECT_TRUE(q_->loginStart("codex").has_value());
  // The cancelled sign-in still counts as under way until it is released.
  const auto st = q_->status("claude");
  EXPECT_EQ(
      j(st),
      R"({"ok":true,"state":"queued","rows":[{"id":"claude_install","ok":true,"version":"2.1.400"},)"
      R"({"id":"claude_login","ok":true}],"version":"2.1.400","signingIn":true})");
  // One second short of the 10 s grace, so the update has not started yet.
  mt_.advance(9s);
  EXPECT_EQ(started_.size(), 0u);
  s->release();
  ASSERT_TRUE(startedOne("claude"));
  s->release();  // a second release changes nothing
  release();
  EXPECT_TRUE(eventually([&] { return !q_->active(); }));

  // A sign-in that does not end within the 10 s cancels the update.
  fresh();
  s = q_->loginStart("codex");
  EXPECT_EQ(q_->request("codex", "button").state, "queued");
  // At exactly 10 s the unreleased sign-in makes the queued update give up with a timeout.
  mt_.advance(10s);
  EXPECT_FALSE(q_->updating("codex"));
  EXPECT_EQ(q_->status("codex").updateError, "timeout");
  s->release();
  EXPECT_EQ(started_.size(), 0u);

  // When a chat run uses the engine meanwhile, releasing the sign-in gives the update the full
  // 600 s again.
  fresh();
  mt_.advance(2h);
  s = q_->loginStart("codex");
  EXPECT_EQ(q_->request("codex", "button").state, "queued");
  setBusy("codex", true);
  s->release();
  // 599 s after the release is still inside the renewed 600 s, so the update keeps waiting on the
  // run.
  mt_.advance(599s);
  EXPECT_TRUE(q_->updating("codex"));
  EXPECT_EQ(started_.size(), 0u);
  setBusy("codex", false);
  q_->runEnded("codex");
  EXPECT_TRUE(startedOne("codex"));
  EXPECT_TRUE(eventually([&] { return !q_->active(); }));
}

TEST_F(Updates, RememberedFailures) {
  outcome_ = {"npm ERR! boom", fail(agent::kUpdateFailed)};
  EXPECT_EQ(j(q_->request("claude", "server")),
            R"({"ok":false,"error":"failed","command":"claude update"})");
  EXPECT_TRUE(logged("엔진 업데이트 claude: failed (0초)"));
  EXPECT_TRUE(logged("엔진 업데이트 claude: 출력 끝: npm ERR! boom"));
  EXPECT_EQ(q_->view().failed, (std::map<std::string, std::string>{{"claude", "claude update"}}));
  EXPECT_EQ(q_->status("claude").updateError, "failed");

  // An hour later it is gone, and the window is told.
  ASSERT_TRUE(eventually([&] { return count(sends_) == 1; }));  // the update has finished
  const int before = count(emits_);
  // At 59 minutes the failure is still remembered; the extra minute reaches the hour, drops it and
  // emits once.
  mt_.advance(59min);
  EXPECT_EQ(q_->view().failed.size(), 1u);
  mt_.advance(1min);
  EXPECT_EQ(count(emits_), before + 1);
  EXPECT_TRUE(q_->view().failed.empty());

  // Installing another version by hand clears it at once.
  EXPECT_FALSE(q_->request("codex", "server").ok);
  EXPECT_EQ(q_->view().failed.count("codex"), 1u);
  {
    std::lock_guard lock(mu_);
    // A version different from the one present at the failure clears the failure on the next view
    // or status.
    version_["codex"] = "0.52.0";
  }
  EXPECT_TRUE(q_->view().failed.empty());
  EXPECT_EQ(q_->status("codex").updateError, "");
}

TEST_F(Updates, StatusShapes) {
  // An engine outside the list is refused, an idle known one reports done with its rows after one
  // measureOne, and after close() status answers failed.
  EXPECT_EQ(j(q_->status("gemini")), R"({"ok":false,"error":"unsupported"})");
  EXPECT_EQ(
      j(q_->status("codex")),
      R"({"ok":true,"state":"done","rows":[{"id":"codex_install","ok":true,"version":"0.51.0"},)"
      R"({"id":"codex_login","ok":true}],"version":"0.51.0"})");
  EXPECT_EQ(count(measuredOnce_), 1);
  (void)q_->close();
  EXPECT_EQ(j(q_->status("codex")), R"({"ok":false,"error":"failed"})");
}

// Closing drops a queued update and its queue timer; a later end of the run starts nothing, and
// new requests are refused as failed.
TEST_F(Updates, CloseDropsQueuedUpdates) {
  setBusy("claude", true);
  EXPECT_EQ(q_->request("claude", "server").state, "queued");
  EXPECT_TRUE(q_->close().empty());
  EXPECT_FALSE(q_->active());
  EXPECT_EQ(mt_.pending(), 0u);
  setBusy("claude", false);
  q_->runEnded("claude");
  EXPECT_EQ(started_.size(), 0u);
  EXPECT_EQ(j(q_->request("codex", "button")), R"({"ok":false,"error":"failed"})");
}

// stop() cancels a running update, which answers failed without a command, sends nothing to the
// service and leaves no remembered failure.
TEST_F(Updates, StopEndsARunningUpdate) {
  block();
  auto update = serverUpdate("claude");
  ASSERT_TRUE(startedOne("claude"));
  q_->stop();
  ASSERT_TRUE(ready(update));
  EXPECT_EQ(j(update.get()), R"({"ok":false,"error":"failed"})");
  EXPECT_TRUE(logged("엔진 업데이트 claude: 앱이 끝나 멈춤"));
  EXPECT_EQ(count(sends_), 0);
  EXPECT_TRUE(q_->view().failed.empty());
}

// A stubborn update ignores the cancel from stop(), which waits 5 s and then returns; the
// command's later end is logged but answered as still running, since the app is ending.
TEST_F(Updates, StopGivesUpAfterFiveSeconds) {
  block(true);
  auto update = serverUpdate("codex");
  ASSERT_TRUE(startedOne("codex"));
  auto stopped = std::async(std::launch::async, [&] { q_->stop(); });
  ASSERT_TRUE(eventually([&] { return lastCtx_.done(); }));
  // The armed timer is stop()'s 5 s wait.
  ASSERT_TRUE(armed(1));
  // One second short of the 5 s wait, so stop() has not returned.
  mt_.advance(4s);
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout);
  mt_.advance(1s);
  ASSERT_TRUE(ready(stopped));
  // The command finished after all, but the app is ending: nothing could be checked.
  mt_.advance(3s);
  release();
  ASSERT_TRUE(ready(update));
  EXPECT_EQ(j(update.get()), R"({"ok":true,"state":"running"})");
  EXPECT_TRUE(logged("엔진 업데이트 codex: 명령은 끝났고 앱이 끝나 확인하지 못함 (8초)"));
}

}  // namespace
}  // namespace qb
