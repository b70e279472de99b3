// A run from the token to its end: the drive task, the sink, finish, stops, closing.

#include <string>

#include "manager_fixture.hpp"

namespace qb::appchat::test {
namespace {

using RunTest = ManagerTest;

TEST_F(RunTest, TokenRunEventsAndEnd) {
  start();
  autoToken();
  readyMsg();
  auto id = m->Send(req("hello"));
  ASSERT_TRUE(id);
  const std::string run = runID(0);
  ASSERT_TRUE(runner.waitRun(run));
  auto tok = link.all("run_token");
  ASSERT_EQ(tok.size(), 1u);
  EXPECT_EQ(tok[0].v.at("chatId").as_string(), *id);
  EXPECT_EQ(tok[0].v.at("active"), json::array{json::value(run)});

  runner.feed(run, ev("session", "conv-1"));
  for (const char* t : {"Hel", "lo ", "there"}) runner.feed(run, ev(agent::kTextDelta, t));
  runner.feed(run, toolStart("nav"));
  runner.feed(run, toolStart("click"));
  runner.feed(run, toolEnd(false));
  runner.feed(run, ev(agent::kTextDelta, "done"));
  runner.feed(run, finished());
  ASSERT_TRUE(ended(1));
  ASSERT_TRUE(idle());

  auto view = m->Open(*id);
  ASSERT_TRUE(view);
  ASSERT_EQ(view->items.size(), 5u);
  EXPECT_EQ(view->items[1].text, "Hello there");
  EXPECT_FALSE(view->items[2].ok.value_or(true)) << "a tool left open ends as failed";
  EXPECT_FALSE(*view->items[3].ok);
  EXPECT_EQ(view->items[4].text, "done");
  Chat disk = onDisk(*id);  // finish saves at once
  EXPECT_EQ(disk.items, view->items);
  EXPECT_EQ(disk.session, "conv-1");

  ASSERT_TRUE(eventually([&] { return link.count("run_end") == 1; }));  // sent by the upload task
  auto endMsg = link.all("run_end");
  EXPECT_EQ(json::serialize(endMsg[0].v), R"({"runId":")" + run + R"(","usage":{"in":1,"cw":2,"cr":3,"out":4}})");
  std::lock_guard l(mu);
  EXPECT_FALSE(ends[0].Failed);
  EXPECT_FALSE(ends[0].Stopped);
  EXPECT_EQ(ends[0].Title, "hello");
  // The window saw the tool_end for the open tool, then the list.
  EXPECT_EQ(emits.back().first, "chats");
  EXPECT_EQ(json::serialize(emits[emits.size() - 2].second.at("ev")), R"({"type":"tool_end","ok":false})");
}

TEST_F(RunTest, RefusedToken) {
  struct Case {
    std::string error;
    std::string code;
  };
  for (const Case& c : {Case{"too_many", "busy"}, Case{"device_off", "device_off"}, Case{"locked", "locked"},
                        Case{"what", "internal"}, Case{"", "internal"}}) {
    SCOPED_TRACE(c.error);
    ends.clear();
    start();
    autoToken(c.error.empty() ? "x" : c.error);
    if (c.error.empty()) {
      link.hook = [this](const Sent& s) {  // ok without a token
        if (s.kind != "run_token") return;
        link::in::RunTokenAck a;
        a.runId = std::string(s.v.at("runId").as_string());
        a.ok = true;
        m->OnServer(a);
      };
    }
    readyMsg();
    auto id = m->Send(req("hi"));
    ASSERT_TRUE(id);
    ASSERT_TRUE(ended(1));
    auto items = m->Open(*id)->items;
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].kind, "error");
    EXPECT_EQ(items[1].code, c.code);
    std::lock_guard l(mu);
    EXPECT_TRUE(ends[0].Failed);
    EXPECT_EQ(ends[0].Code, c.code);
    EXPECT_TRUE(runner.specs().empty());
    EXPECT_EQ(link.count("run_end"), 0u);
  }
}

TEST_F(RunTest, NoTokenInTime) {
  for (bool online : {false, true}) {
    SCOPED_TRACE(online);
    ends.clear();
    start();
    if (online) readyMsg();
    auto id = m->Send(req("hi"));
    ASSERT_TRUE(id);
    // The drive task has set its token timer (beside the save timer).
    if (online)
      ASSERT_TRUE(eventually([&] { return link.count("run_token") > 0; }));
    else
      ASSERT_TRUE(eventually([&] { return timers.pending() >= 2; }));
    timers.advance(9s);
    EXPECT_TRUE(m->Busy());
    timers.advance(1s);
    ASSERT_TRUE(ended(1));
    EXPECT_EQ(m->Open(*id)->items.back().code, "server_not_ready");
  }
}

TEST_F(RunTest, TokenRequestNotSent) {
  start();
  link.failing = {"run_token"};
  readyMsg();
  auto id = m->Send(req("hi"));
  ASSERT_TRUE(ended(1));
  EXPECT_EQ(m->Open(*id)->items.back().code, "server_not_ready");
}

TEST_F(RunTest, WaitsForTheLinkThenAsks) {
  start();
  autoToken();
  auto id = m->Send(req("hi"));
  ASSERT_TRUE(id);
  timers.advance(5s);
  EXPECT_EQ(link.count("run_token"), 0u);
  readyMsg();
  ASSERT_TRUE(runner.waitRun(runID(0)));
  m->Close();
}

TEST_F(RunTest, StopDuringTokenWaitAndLateAnswer) {
  start();
  readyMsg();
  auto id = m->Send(req("hi"));
  ASSERT_TRUE(eventually([&] { return link.count("run_token") == 1; }));
  const std::string run = std::string(link.all("run_token")[0].v.at("runId").as_string());
  m->Stop(*id);
  ASSERT_TRUE(ended(1));
  EXPECT_EQ(m->Open(*id)->items.size(), 1u) << "a stop while waiting adds no error";
  {
    std::lock_guard l(mu);
    EXPECT_TRUE(ends[0].Stopped);
    EXPECT_FALSE(ends[0].Failed);
  }
  EXPECT_EQ(link.count("run_end"), 0u);
  // The token comes late: the service is told at once that the run is over.
  link::in::RunTokenAck a;
  a.runId = run;
  a.ok = true;
  a.token = "late";
  m->OnServer(a);
  ASSERT_TRUE(eventually([&] { return link.count("run_end") == 1; }));
  EXPECT_EQ(json::serialize(link.all("run_end")[0].v), R"({"runId":")" + run + R"("})");
  // A refusal or an id that is no run id is not answered.
  a.ok = false;
  m->OnServer(a);
  a.ok = true;
  a.runId = "not a run";
  m->OnServer(a);
  ASSERT_TRUE(eventually([&] { return !m->Sending(); }));
  EXPECT_EQ(link.count("run_end"), 1u);
}

TEST_F(RunTest, StopDuringRun) {
  start();
  autoToken();
  readyMsg();
  auto id = m->Send(req("hi"));
  const std::string run = runID(0);
  ASSERT_TRUE(runner.waitRun(run));
  runner.feed(run, toolStart("nav"));
  ASSERT_TRUE(eventually([&] { return m->Open(*id)->items.size() == 2; }));
  m->Stop(*id);
  ASSERT_TRUE(ended(1));
  auto items = m->Open(*id)->items;
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].ok, false);
  {
    std::lock_guard l(mu);
    EXPECT_TRUE(ends[0].Stopped);
    EXPECT_FALSE(ends[0].Failed);
  }
  EXPECT_EQ(runner.stops(), std::vector<std::string>{run});
  timers.advance(300ms);
  EXPECT_EQ(runner.stops(), (std::vector<std::string>{run, run}));
  EXPECT_TRUE(eventually([&] { return link.count("run_end") == 1; }));
}

TEST_F(RunTest, CloseDuringRun) {
  start();
  autoToken();
  readyMsg();
  auto a = m->Send(req("one"));
  auto b = m->Send(req("two"));
  const std::string ra = runID(0), rb = runID(1);
  ASSERT_TRUE(runner.waitRun(ra) && runner.waitRun(rb));
  // One of them has reported its own end (an error) just before the close.
  const std::string first = runner.specs()[0].RunID;
  runner.feed(first, [] {
    auto e = ev(agent::kError);
    e.code = "timeout";
    return e;
  }());
  ASSERT_TRUE(eventually([&] { return m->Open(*a)->items.size() + m->Open(*b)->items.size() == 3; }));
  // Its end is called back after the manager lets go of its lock; the close comes after that.
  ASSERT_TRUE(ended(1));
  m->Shutdown(5s);
  EXPECT_FALSE(m->Busy());
  EXPECT_EQ(runner.stopAlls(), 1);
  std::vector<std::string> codes;
  for (const auto& id : {*a, *b}) codes.push_back(onDisk(id).items.back().code);
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<std::string>{"app_closed", "timeout"}));
  std::lock_guard l(mu);
  EXPECT_EQ(ends.size(), 1u) << "only the run that ended before the close calls back";
}

TEST_F(RunTest, HoldWaitsAndFails) {
  std::atomic<int> mode{0};
  start([&](Options& o) {
    o.Hold = [&](std::string_view engine, const Context& stop) -> std::string {
      EXPECT_EQ(engine, "claude");
      if (mode == 1) return "internal";
      stop.wait();
      return {};
    };
  });
  autoToken();
  readyMsg();
  mode = 1;
  auto a = m->Send(req("one"));
  ASSERT_TRUE(ended(1));
  EXPECT_EQ(m->Open(*a)->items.back().code, "internal");
  mode = 2;
  auto b = m->Send(req("two"));
  m->Stop(*b);
  ASSERT_TRUE(ended(2));
  EXPECT_EQ(m->Open(*b)->items.size(), 1u);
  EXPECT_EQ(link.count("run_token"), 0u);
}

TEST_F(RunTest, ServerRestartStopsIssuedRuns) {
  start();
  autoToken();
  readyMsg("boot-1");
  auto a = m->Send(req("issued"));
  const std::string run = runID(0);
  ASSERT_TRUE(runner.waitRun(run));
  link.hook = nullptr;
  auto b = m->Send(req("waiting"));  // asks, gets no answer yet
  ASSERT_TRUE(eventually([&] { return link.count("run_token") == 2; }));
  readyMsg("boot-1");
  readyMsg("");
  EXPECT_TRUE(runner.stops().empty()) << "same boot or none: nothing stops";
  readyMsg("boot-2");
  ASSERT_TRUE(ended(1));
  EXPECT_EQ(m->Open(*a)->items.back().code, "server_restarted");
  EXPECT_TRUE(m->Open(*b)->items.size() == 1u) << "a run not yet issued goes on";
  {
    std::lock_guard l(mu);
    EXPECT_FALSE(ends[0].Stopped);
    EXPECT_TRUE(ends[0].Failed);
  }
  m->Close();
}

TEST_F(RunTest, FirstReadyIsNoRestart) {
  start();
  autoToken();
  // The run is issued before any boot id is known.
  link::in::Ready r;
  m->OnServer(r);
  auto a = m->Send(req("x"));
  ASSERT_TRUE(runner.waitRun(runID(0)));
  readyMsg("boot-1");
  EXPECT_TRUE(runner.stops().empty());
  EXPECT_TRUE(m->Busy());
  m->Close();
}

}  // namespace
}  // namespace qb::appchat::test
