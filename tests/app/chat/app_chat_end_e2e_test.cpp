// Runs cut short, end to end through `quorbel-app run` and the stand-in service: stopped with
// SIGTERM, the app tells the service the run's end and its last items before the link closes;
// killed with SIGKILL, the next start closes the run, uploads it and ends its token.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "app/app_service.hpp"

namespace qb {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

std::string line(const json::object& o) { return json::serialize(o); }

json::object outLine(const json::object& o, int delayMs = 0) {
  json::object out{{"line", line(o)}};
  if (delayMs) out["delayMs"] = delayMs;
  return out;
}

json::object delta(const std::string& text) {
  return {{"type", "stream_event"},
          {"event", json::object{{"type", "content_block_delta"},
                                 {"delta", json::object{{"type", "text_delta"}, {"text", text}}}}}};
}

json::object toolCall() {
  return {
      {"type", "assistant"},
      {"message",
       json::object{{"content", json::array{json::object{
                                    {"type", "tool_use"},
                                    {"name", "mcp__quorbel__chrome_navigate"},
                                    {"input", json::object{{"url", "https://example.com/"}}}}}}}}};
}

class AppChatCutShort : public test::AppWithService {
 protected:
  // A claude run that prints `out` after its start and then hangs until it is stopped.
  void writeScenario(json::array out) {
    out.insert(out.begin(),
               outLine({{"type", "system"},
                        {"subtype", "init"},
                        {"tools", json::array{"mcp__quorbel__x"}},
                        {"mcp_servers", json::array{json::object{{"name", "quorbel"}}}}}));
    json::object s{
        {"version", "2.1.400"},
        {"loggedIn", true},
        {"cases", json::array{json::object{
                      {"argsPrefix", json::array{"-p"}}, {"out", out}, {"stall", true}}}}};
    write("scenario.json", json::serialize(s));
  }
  void startApp() {
    AppWithService::startApp({"PATH=" + std::string(QB_FAKES_DIR) + ":/usr/bin:/bin",
                              "QB_FAKE_SCENARIO=" + path("scenario.json")});
  }
  // The service's copy once it holds `n` items and no run.
  json::object restingWith(const std::string& chatId, std::size_t n) {
    json::object chat;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    do {
      chat = restingCopy(chatId, 2000);
      if (!chat.empty() && chat.at("items").as_array().size() >= n) break;
    } while (std::chrono::steady_clock::now() < deadline);
    return chat;
  }
  // The service saw the chat's run end.
  void expectRunEnded(const std::string& chatId) {
    auto [status, runs] =
        service_.get("/control/runs?chatId=" + chatId + "&issued=1&ended=1&min=1&waitMs=20000");
    EXPECT_EQ(status, 200) << json::serialize(runs);
  }
};

TEST_F(AppChatCutShort, StopDuringARunTellsTheServiceItsEnd) {
  writeScenario({outLine(delta("Working on it"))});
  startApp();
  waitOnline();
  const std::string chatId = panelSend("take your time", "claude");
  // The answer so far is in the app's chat, so the run is under way.
  ASSERT_EQ(fileItems(chatId, 2).size(), 2u);

  proc_->interrupt();  // SIGTERM, as `stop` sends it
  auto exited = proc_->wait(Context::background().withTimeout(30s));
  ASSERT_TRUE(exited);
  proc_.reset();

  const json::object chat = restingWith(chatId, 3);
  ASSERT_FALSE(chat.empty());
  EXPECT_EQ(chat.at("running"), json::value(false));
  const json::array& items = chat.at("items").as_array();
  ASSERT_EQ(items.size(), 3u) << json::serialize(items);
  EXPECT_EQ(items[1].at("text"), json::value("Working on it"));
  EXPECT_EQ(items[2].at("kind"), json::value("error"));
  EXPECT_EQ(items[2].at("code"), json::value("app_closed"));
  expectSameItems(fileItems(chatId, 3), items);
  expectRunEnded(chatId);
  expectNoFaults();
}

// Killed while the run's tool call is open, or before the run wrote anything: the next start
// closes the run, the service's copy stops running and shows it closed, and its token ends.
TEST_F(AppChatCutShort, KilledMidRunIsClosedAtTheNextStart) {
  struct Case {
    const char* name;
    json::array out;
    std::vector<std::string> kinds;  // the items the service holds at the end
  };
  const std::vector<Case> cases = {
      {"during a tool call",
       {outLine(delta("Looking")), outLine(toolCall(), 20)},
       {"user", "assistant", "tool", "error"}},
      {"before the run wrote anything", {}, {"user", "error"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    writeScenario(tc.out);
    startApp();
    waitOnline();
    const std::string chatId = panelSend("go", "claude");
    auto [issued, runs] =
        service_.get("/control/runs?chatId=" + chatId + "&issued=1&min=1&waitMs=20000");
    ASSERT_EQ(issued, 200);
    // Killed once the app's file holds what the run printed.
    ASSERT_EQ(fileItems(chatId, tc.kinds.size() - 1).size(), tc.kinds.size() - 1);
    proc_->kill();
    ASSERT_TRUE(proc_->wait(Context::background().withTimeout(10s)));

    startApp();
    waitOnline();
    const json::object chat = restingWith(chatId, tc.kinds.size());
    ASSERT_FALSE(chat.empty());
    const json::array& items = chat.at("items").as_array();
    ASSERT_EQ(items.size(), tc.kinds.size()) << json::serialize(items);
    for (std::size_t i = 0; i < items.size(); ++i)
      EXPECT_EQ(items[i].at("kind"), json::value(tc.kinds[i])) << i;
    if (tc.kinds.size() > 2) {
      EXPECT_EQ(items[2].at("ok"), json::value(false));
    }
    EXPECT_EQ(items.back().at("code"), json::value("app_closed"));
    expectSameItems(fileItems(chatId, items.size()), items);
    expectRunEnded(chatId);

    proc_->kill();
    ASSERT_TRUE(proc_->wait(Context::background().withTimeout(10s)));
  }
  // A kill between an answer and its save sends the last batch again; nothing else is a fault.
  auto [status, faults] = service_.get("/control/protocol-faults");
  ASSERT_EQ(status, 200);
  for (const auto& f : faults.at("faults").as_array())
    EXPECT_EQ(f.at("kind"), json::value("duplicate")) << json::serialize(f);
}

}  // namespace
}  // namespace qb
