// Runs cut short by a kill: the chat file names a run from its token request to its end, and a
// chat found with a run that never ended is closed when it is loaded, uploaded, and its token
// ended once the link is ready.

#include <string>

#include "manager_fixture.hpp"

namespace qb::appchat::test {
namespace {

using CutShortTest = ManagerTest;

Item user(std::string text) { return {.kind = "user", .text = std::move(text)}; }
Item tool(std::optional<bool> ok) {
  return {.kind = "tool", .name = "nav", .summary = "s", .ok = ok};
}
Item closedItem() { return {.kind = "error", .code = "app_closed"}; }

TEST_F(CutShortTest, AChatLeftByAKilledRunIsClosedAndItsTokenEnded) {
  struct Case {
    const char* name;
    std::vector<Item> items;
    std::string runId;
    std::vector<Item> want;
  };
  const std::vector<Case> cases = {
      {"killed during a tool call, by an older app that kept no run",
       {user("q"), tool(std::nullopt)},
       "",
       {user("q"), tool(false), closedItem()}},
      {"killed before the run wrote anything", {user("q")}, "run-a", {user("q"), closedItem()}},
      {"killed during a tool call",
       {user("q"), tool(true), tool(std::nullopt)},
       "run-b",
       {user("q"), tool(true), tool(false), closedItem()}},
      {"a run that ended",
       {user("q"), {.kind = "assistant", .text = "a"}},
       "",
       {user("q"), {.kind = "assistant", .text = "a"}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::filesystem::remove_all(dir_);
    link_.reset();
    Chat c{.id = "c",
           .engine = "claude",
           .title = "t",
           .items = tc.items,
           .created = clock_,
           .updated = clock_,
           .have = 1,
           .runId = tc.runId};
    seed(c);
    start();
    ASSERT_EQ(m_->open("c")->items, tc.want);
    const Chat disk = onDisk("c");
    EXPECT_EQ(disk.items, tc.want) << "closed on disk before anything is sent";
    EXPECT_EQ(disk.runId, "");
    EXPECT_EQ(link_.count("run_end"), 0u) << "offline";

    readyMsg();
    if (!tc.runId.empty()) {
      ASSERT_TRUE(eventually([&] { return link_.count("run_end") == 1; }));
      const auto end = link_.all("run_end").at(0).v;
      EXPECT_EQ(end.at("runId").as_string(), tc.runId);
      EXPECT_FALSE(end.contains("usage"));
    }
    if (tc.want.size() > 1) {
      std::optional<json::object> p;
      ASSERT_TRUE(eventually([&] { return (p = link_.takePut()).has_value(); }));
      EXPECT_EQ(p->at("from").as_int64(), 1);
      EXPECT_EQ(p->at("items").as_array().size(), tc.want.size() - 1)
          << "nothing held back by an open tool call";
      EXPECT_FALSE(p->at("running").as_bool());
    }
    m_.reset();
    EXPECT_EQ(link_.count("run_end"), tc.runId.empty() ? 0u : 1u);
  }
}

// The file names the run before its token is asked for, and no longer once it has ended.
TEST_F(CutShortTest, TheFileNamesTheRunWhileItsTokenMayBeOpen) {
  start();
  std::string seen = "(not asked)";
  link_.hook = [&](const Sent& s) {
    if (s.kind != "run_token") return;
    seen = Store(dir_).load(std::string(s.v.at("chatId").as_string()))->runId;
    link::in::RunTokenAck a;
    a.runId = std::string(s.v.at("runId").as_string());
    a.ok = true;
    a.token = "tok";
    mp_.load()->onServer(a);
  };
  readyMsg();
  auto id = m_->send(req("go"));
  ASSERT_TRUE(id);
  const std::string run = runID(0);
  ASSERT_TRUE(runner_.waitRun(run));
  EXPECT_EQ(seen, run);
  runner_.feed(run, finished());
  ASSERT_TRUE(ended(1));
  EXPECT_EQ(onDisk(*id).runId, "") << "saved at the end at once";
}

}  // namespace
}  // namespace qb::appchat::test
