// A run from the token to its end: the drive task, the sink, finish, stops, closing.

#include <string>

#include "manager_fixture.hpp"

namespace qb::appchat::test {
namespace {

using RunTest = ManagerTest;

// The session event sets the chat's session, and the three deltas join into one assistant item,
// "Hello there". toolEnd(false) closes the later tool, click, while nav is still open when the run
// finishes. That leaves five items: the user's message, the text, two tools and "done".
TEST_F(RunTest, TokenRunEventsAndEnd) {
  start();
  autoToken();
  readyMsg();
  auto id = m_->send(req("hello"));
  ASSERT_TRUE(id);
  const std::string run = runID(0);
  ASSERT_TRUE(runner_.waitRun(run));
  auto tok = link_.all("run_token");
  ASSERT_EQ(tok.size(), 1u);
  EXPECT_EQ(tok[0].v.at("chatId").as_string(), *id);
  // active lists the runs in progress, which here is only this one.
  EXPECT_EQ(tok[0].v.at("active"), json::array{json::value(run)});

  runner_.feed(run, ev("session", "conv-1"));
  for (const char* t : {"Hel", "lo ", "there"}) runner_.feed(run, ev(agent::kTextDelta, t));
  runner_.feed(run, toolStart("nav"));
  runner_.feed(run, toolStart("click"));
  runner_.feed(run, toolEnd(false));
  runner_.feed(run, ev(agent::kTextDelta, "done"));
  runner_.feed(run, finished());
  ASSERT_TRUE(ended(1));
  ASSERT_TRUE(idle());

  auto view = m_->open(*id);
  ASSERT_TRUE(view);
  ASSERT_EQ(view->items.size(), 5u);
  EXPECT_EQ(view->items[1].text, "Hello there");
  EXPECT_FALSE(view->items[2].ok.value_or(true)) << "a tool left open ends as failed";
  EXPECT_FALSE(*view->items[3].ok);
  EXPECT_EQ(view->items[4].text, "done");
  Chat disk = onDisk(*id);  // finish saves at once
  EXPECT_EQ(disk.items, view->items);
  EXPECT_EQ(disk.session, "conv-1");

  ASSERT_TRUE(eventually([&] { return link_.count("run_end") == 1; }));  // sent by the upload task
  auto endMsg = link_.all("run_end");
  // The usage from the finished event is carried in the run_end message.
  EXPECT_EQ(json::serialize(endMsg[0].v),
            R"({"runId":")" + run + R"(","usage":{"in":1,"cw":2,"cr":3,"out":4}})");
  std::lock_guard l(mu_);
  EXPECT_FALSE(ends_[0].failed);
  EXPECT_FALSE(ends_[0].stopped);
  EXPECT_EQ(ends_[0].title, "hello");
  // The window saw the tool_end for the open tool, then the list.
  EXPECT_EQ(emits_.back().first, "chats");
  EXPECT_EQ(json::serialize(emits_[emits_.size() - 2].second.at("ev")),
            R"({"type":"tool_end","ok":false})");
}

// The service's refusal codes map to error codes: too_many becomes busy, device_off and locked
// pass through, and anything unknown becomes internal. An ok answer without a token also becomes
// internal. In every case one error item follows the user's message, no run reaches the driver and
// no run_end is sent.
TEST_F(RunTest, RefusedToken) {
  struct Case {
    std::string error;
    std::string code;
  };
  for (const Case& c : {Case{"too_many", "busy"}, Case{"device_off", "device_off"},
                        Case{"locked", "locked"}, Case{"what", "internal"}, Case{"", "internal"}}) {
    SCOPED_TRACE(c.error);
    ends_.clear();
    start();
    // The empty case passes a dummy error only so that the hook below can replace it with an ok
    // answer that lacks a token.
    autoToken(c.error.empty() ? "x" : c.error);
    if (c.error.empty()) {
      link_.hook = [this](const Sent& s) {  // ok without a token
        if (s.kind != "run_token") return;
        link::in::RunTokenAck a;
        a.runId = std::string(s.v.at("runId").as_string());
        a.ok = true;
        m_->onServer(a);
      };
    }
    readyMsg();
    auto id = m_->send(req("hi"));
    ASSERT_TRUE(id);
    ASSERT_TRUE(ended(1));
    auto items = m_->open(*id)->items;
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].kind, "error");
    EXPECT_EQ(items[1].code, c.code);
    std::lock_guard l(mu_);
    EXPECT_TRUE(ends_[0].failed);
    EXPECT_EQ(ends_[0].code, c.code);
    EXPECT_TRUE(runner_.specs().empty());
    EXPECT_EQ(link_.count("run_end"), 0u);
  }
}

// The token wait times out after between 9 and 10 seconds of test time. It ends with
// server_not_ready whether the link was never ready or the request went unanswered.
TEST_F(RunTest, NoTokenInTime) {
  for (bool online : {false, true}) {
    SCOPED_TRACE(online);
    ends_.clear();
    start();
    if (online) readyMsg();
    auto id = m_->send(req("hi"));
    ASSERT_TRUE(id);
    // The drive task has set its token timer (beside the save timer).
    if (online)
      ASSERT_TRUE(eventually([&] { return link_.count("run_token") > 0; }));
    else
      ASSERT_TRUE(eventually([&] { return timers_.pending() >= 2; }));
    // Offline, no run_token is ever sent, so the test waits for the timers to be set before moving
    // time.
    timers_.advance(9s);
    EXPECT_TRUE(m_->busy());
    timers_.advance(1s);
    ASSERT_TRUE(ended(1));
    EXPECT_EQ(m_->open(*id)->items.back().code, "server_not_ready");
  }
}

// A failed send ends the run with server_not_ready without waiting for the timer.
TEST_F(RunTest, TokenRequestNotSent) {
  start();
  link_.failing = {"run_token"};
  readyMsg();
  auto id = m_->send(req("hi"));
  ASSERT_TRUE(ended(1));
  EXPECT_EQ(m_->open(*id)->items.back().code, "server_not_ready");
}

// Before Ready, five seconds pass without a token request, and the request goes out once Ready
// arrives. close ends the run, which is still going.
TEST_F(RunTest, WaitsForTheLinkThenAsks) {
  start();
  autoToken();
  auto id = m_->send(req("hi"));
  ASSERT_TRUE(id);
  timers_.advance(5s);
  EXPECT_EQ(link_.count("run_token"), 0u);
  readyMsg();
  ASSERT_TRUE(runner_.waitRun(runID(0)));
  m_->close();
}

// A stop during the token wait ends the run as stopped, with no error item and no run_end. A late
// ok token is answered with a run_end without usage, while a refusal or an unknown run id gets no
// answer.
TEST_F(RunTest, StopDuringTokenWaitAndLateAnswer) {
  start();
  readyMsg();
  auto id = m_->send(req("hi"));
  ASSERT_TRUE(eventually([&] { return link_.count("run_token") == 1; }));
  const std::string run = std::string(link_.all("run_token")[0].v.at("runId").as_string());
  m_->stop(*id);
  ASSERT_TRUE(ended(1));
  EXPECT_EQ(m_->open(*id)->items.size(), 1u) << "a stop while waiting adds no error";
  {
    std::lock_guard l(mu_);
    EXPECT_TRUE(ends_[0].stopped);
    EXPECT_FALSE(ends_[0].failed);
  }
  EXPECT_EQ(link_.count("run_end"), 0u);
  // The token comes late: the service is told at once that the run is over.
  link::in::RunTokenAck a;
  a.runId = run;
  a.ok = true;
  a.token = "late";
  m_->onServer(a);
  ASSERT_TRUE(eventually([&] { return link_.count("run_end") == 1; }));
  EXPECT_EQ(json::serialize(link_.all("run_end")[0].v), R"({"runId":")" + run + R"("})");
  // A refusal or an id that is no run id is not answered.
  a.ok = false;
  m_->onServer(a);
  a.ok = true;
  a.runId = "not a run";
  m_->onServer(a);
  // Waits for the upload task to stop sending, so the count cannot grow afterwards.
  ASSERT_TRUE(eventually([&] { return !m_->sending(); }));
  EXPECT_EQ(link_.count("run_end"), 1u);
}

// A stop cancels the run in the driver, and the open tool ends as failed. After 300 ms of test
// time the manager asks the driver to stop again, and run_end is still sent once.
TEST_F(RunTest, StopDuringRun) {
  start();
  autoToken();
  readyMsg();
  auto id = m_->send(req("hi"));
  const std::string run = runID(0);
  ASSERT_TRUE(runner_.waitRun(run));
  runner_.feed(run, toolStart("nav"));
  ASSERT_TRUE(eventually([&] { return m_->open(*id)->items.size() == 2; }));
  m_->stop(*id);
  ASSERT_TRUE(ended(1));
  auto items = m_->open(*id)->items;
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].ok, false);
  {
    std::lock_guard l(mu_);
    EXPECT_TRUE(ends_[0].stopped);
    EXPECT_FALSE(ends_[0].failed);
  }
  EXPECT_EQ(runner_.stops(), std::vector<std::string>{run});
  timers_.advance(300ms);
  EXPECT_EQ(runner_.stops(), (std::vector<std::string>{run, run}));
  EXPECT_TRUE(eventually([&] { return link_.count("run_end") == 1; }));
}

// Two runs are in progress. One ends with its own timeout error before the close; shutdown then
// stops all runs and saves the other with app_closed. Only the run that ended by itself calls
// back.
TEST_F(RunTest, CloseDuringRun) {
  start();
  autoToken();
  readyMsg();
  auto a = m_->send(req("one"));
  auto b = m_->send(req("two"));
  const std::string ra = runID(0), rb = runID(1);
  ASSERT_TRUE(runner_.waitRun(ra) && runner_.waitRun(rb));
  // One of them has reported its own end (an error) just before the close.
  const std::string first = runner_.specs()[0].runId;
  // The lambda is called at once to build an error event with a code.
  runner_.feed(first, [] {
    auto e = ev(agent::kError);
    e.code = "timeout";
    return e;
  }());
  ASSERT_TRUE(
      eventually([&] { return m_->open(*a)->items.size() + m_->open(*b)->items.size() == 3; }));
  // Its end is called back after the manager lets go of its lock; the close comes after that.
  ASSERT_TRUE(ended(1));
  m_->shutdown(5s);
  EXPECT_FALSE(m_->busy());
  EXPECT_EQ(runner_.stopAlls(), 1);
  std::vector<std::string> codes;
  for (const auto& id : {*a, *b}) codes.push_back(onDisk(id).items.back().code);
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<std::string>{"app_closed", "timeout"}));
  std::lock_guard l(mu_);
  EXPECT_EQ(ends_.size(), 1u) << "only the run that ended before the close calls back";
}

// hold runs before any token request. Returning a code fails the run with that code, and in mode 2
// hold blocks until the run's stop context ends. A stop during hold adds no error item.
TEST_F(RunTest, HoldWaitsAndFails) {
  std::atomic<int> mode{0};
  start([&](Options& o) {
    o.hold = [&](std::string_view engine, const Context& stop) -> std::string {
      EXPECT_EQ(engine, "claude");
      if (mode == 1) return "internal";
      stop.wait();
      return {};
    };
  });
  autoToken();
  readyMsg();
  mode = 1;
  auto a = m_->send(req("one"));
  ASSERT_TRUE(ended(1));
  EXPECT_EQ(m_->open(*a)->items.back().code, "internal");
  mode = 2;
  auto b = m_->send(req("two"));
  m_->stop(*b);
  ASSERT_TRUE(ended(2));
  EXPECT_EQ(m_->open(*b)->items.size(), 1u);
  EXPECT_EQ(link_.count("run_token"), 0u);
}

// link_.hook is cleared, so the second run's token request stays unanswered. A Ready with the same
// boot id or with none changes nothing. A new boot id fails the run that already had its token
// with server_restarted, while the run still waiting for one goes on.
TEST_F(RunTest, ServerRestartStopsIssuedRuns) {
  start();
  autoToken();
  readyMsg("boot-1");
  auto a = m_->send(req("issued"));
  const std::string run = runID(0);
  ASSERT_TRUE(runner_.waitRun(run));
  link_.hook = nullptr;
  auto b = m_->send(req("waiting"));  // asks, gets no answer yet
  ASSERT_TRUE(eventually([&] { return link_.count("run_token") == 2; }));
  readyMsg("boot-1");
  readyMsg("");
  EXPECT_TRUE(runner_.stops().empty()) << "same boot or none: nothing stops";
  readyMsg("boot-2");
  ASSERT_TRUE(ended(1));
  EXPECT_EQ(m_->open(*a)->items.back().code, "server_restarted");
  EXPECT_TRUE(m_->open(*b)->items.size() == 1u) << "a run not yet issued goes on";
  {
    std::lock_guard l(mu_);
    EXPECT_FALSE(ends_[0].stopped);
    EXPECT_TRUE(ends_[0].failed);
  }
  m_->close();
}

// A Ready with no boot id leaves the boot unknown, so the first boot id that arrives later is not
// taken as a restart.
TEST_F(RunTest, FirstReadyIsNoRestart) {
  start();
  autoToken();
  // The run is issued before any boot id is known.
  link::in::Ready r;
  m_->onServer(r);
  auto a = m_->send(req("x"));
  ASSERT_TRUE(runner_.waitRun(runID(0)));
  readyMsg("boot-1");
  EXPECT_TRUE(runner_.stops().empty());
  EXPECT_TRUE(m_->busy());
  m_->close();
}

}  // namespace
}  // namespace qb::appchat::test
