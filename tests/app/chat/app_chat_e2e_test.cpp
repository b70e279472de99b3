// A side-panel message end to end: the stand-in service sends `panel_send` over the real link to
// `quorbel-app run`, the app drives the fake claude, and the service ends up with the same chat
// the app keeps on disk, with no protocol fault on the way.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "app/app_service.hpp"

namespace qb {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

std::string line(const json::object& o) { return json::serialize(o); }

std::string delta(const std::string& text) {
  return line(
      {{"type", "stream_event"},
       {"event", json::object{{"type", "content_block_delta"},
                              {"delta", json::object{{"type", "text_delta"}, {"text", text}}}}}});
}

class AppChatEndToEnd : public test::AppWithService {
 protected:
  void SetUp() override {
    AppWithService::SetUp();
    writeScenario();
    startApp();
  }

  // A claude run that streams its answer in short pieces, then ends with usage.
  void writeScenario(std::vector<std::string> pieces = {"Hello", ", here", " is the answer."}) {
    std::string whole;
    for (const auto& p : pieces) whole += p;
    json::array out{json::object{
        {"line", line({{"type", "system"},
                       {"subtype", "init"},
                       {"tools", json::array{"mcp__quorbel__x"}},
                       {"mcp_servers", json::array{json::object{{"name", "quorbel"}}}}})}}};
    for (const auto& piece : pieces)
      out.push_back(json::object{{"line", delta(piece)}, {"delayMs", 20}});
    out.push_back(
        json::object{{"line", line({{"type", "result"},
                                    {"subtype", "success"},
                                    {"is_error", false},
                                    {"result", whole},
                                    {"usage", json::object{{"input_tokens", 12},
                                                           {"cache_creation_input_tokens", 3},
                                                           {"cache_read_input_tokens", 5},
                                                           {"output_tokens", 7}}}})}});
    json::object s{
        {"version", "2.1.400"},
        {"loggedIn", true},
        {"cases", json::array{json::object{{"argsPrefix", json::array{"-p"}}, {"out", out}}}}};
    write("scenario.json", json::serialize(s));
  }

  void startApp() {
    AppWithService::startApp({"PATH=" + std::string(QB_FAKES_DIR) + ":/usr/bin:/bin",
                              "QB_FAKE_SCENARIO=" + path("scenario.json")});
  }
};

TEST_F(AppChatEndToEnd, PanelSendRunsTheEngineAndTheServiceHoldsTheSameChat) {
  auto [readyStatus, apps] = service_.get("/control/apps?state=open&ready=1&min=1&waitMs=20000");
  ASSERT_EQ(readyStatus, 200);

  auto [sendStatus, sent] = service_.control("/control/panel/send",
                                             json::object{{"text", "hello"}, {"engine", "claude"}});
  ASSERT_EQ(sendStatus, 200);
  const json::object& msg = sent.at("msg").as_object();
  const std::string reqId(msg.at("reqId").as_string());
  const std::string chatId(msg.at("chatId").as_string());

  auto [ackStatus, acks] =
      service_.get("/control/panel/acks?reqId=" + reqId + "&min=1&waitMs=20000");
  ASSERT_EQ(ackStatus, 200);
  const json::object& ack = acks.at("acks").as_array().at(0).as_object();
  EXPECT_EQ(ack.at("ok"), json::value(true));
  EXPECT_TRUE(ack.at("error").is_null());
  EXPECT_EQ(ack.at("known"), json::value(true));

  auto [runStatus, runs] =
      service_.get("/control/runs?chatId=" + chatId + "&ended=1&min=1&waitMs=20000");
  ASSERT_EQ(runStatus, 200);
  const json::object& run = runs.at("runs").as_array().at(0).as_object();
  EXPECT_EQ(run.at("answer").at("kind"), json::value("ok"));
  EXPECT_EQ(run.at("issued"), json::value(true));
  EXPECT_EQ(run.at("engine"), json::value("claude"));
  ASSERT_TRUE(run.at("ended").is_object());
  EXPECT_EQ(run.at("ended").at("usage"), json::parse(R"({"in":12,"cw":3,"cr":5,"out":7})"))
      << json::serialize(run);

  auto [chatStatus, held] = service_.get("/control/chats/" + chatId + "?running=0&waitMs=20000");
  ASSERT_EQ(chatStatus, 200) << json::serialize(held);
  const json::object& chat = held.at("chat").as_object();
  EXPECT_EQ(chat.at("state"), json::value("open"));
  EXPECT_TRUE(chat.at("stopped").is_null());
  const json::array& theirs = chat.at("items").as_array();

  // The app saves on a timer; its file holds the finished run once it has as many items.
  ASSERT_GE(theirs.size(), 2u) << json::serialize(chat);
  expectSameItems(fileItems(chatId, theirs.size()), theirs);
  EXPECT_EQ(theirs.front().at("kind"), json::value("user"));
  EXPECT_EQ(theirs.front().at("text"), json::value("hello"));
  EXPECT_EQ(theirs.back().at("kind"), json::value("assistant"));
  EXPECT_EQ(theirs.back().at("text"), json::value("Hello, here is the answer."));

  expectNoFaults();
}

// The app killed with SIGKILL at three moments of a run: while it streams, just after it asked
// for the run token, and just after the run ended. Every chat file loads after each kill, and
// after the last restart the service holds every chat exactly as the app does.
TEST_F(AppChatEndToEnd, KilledAtAnyMomentEveryChatLoadsAndUploadingResumes) {
  writeScenario(std::vector<std::string>(30, "word "));
  struct KillPoint {
    std::string what, kind;
  };
  const std::vector<KillPoint> points = {{"while streaming", "chat_put"},
                                         {"at the run token", "run_token"},
                                         {"after the run ended", "run_end"}};

  const auto expectFilesLoad = [&](const std::string& when) {
    for (const auto& e : std::filesystem::directory_iterator(path("data/quorbel/app/chats"))) {
      const std::string name = e.path().filename().string();
      if (!name.ends_with(".json")) continue;
      boost::system::error_code ec;
      const json::value v = json::parse(read("data/quorbel/app/chats/" + name), ec);
      ASSERT_FALSE(ec) << name << " " << when;
      ASSERT_TRUE(v.is_object() && v.as_object().contains("id")) << name << " " << when;
      EXPECT_EQ(name, std::string(v.at("id").as_string()) + ".json") << when;
    }
  };

  std::vector<std::string> chats;
  for (std::size_t round = 0; round < points.size(); ++round) {
    const KillPoint& kp = points[round];
    waitOnline();
    chats.push_back(panelSend("round " + std::to_string(round), "claude"));
    // This run's own end: a restart also ends the runs that the kills before it cut short.
    const std::string query =
        kp.kind == "run_end"
            ? "/control/runs?chatId=" + chats.back() + "&ended=1&min=1&waitMs=20000"
            : "/control/received?t=" + kp.kind + "&conn=" + conn_ + "&min=1&waitMs=20000";
    auto [seen, got] = service_.get(query);
    ASSERT_EQ(seen, 200) << kp.what;

    proc_->kill();
    ASSERT_TRUE(proc_->wait(Context::background().withTimeout(10s)));
    expectFilesLoad("after a kill " + kp.what);
    startApp();
  }

  waitOnline();
  for (const std::string& chatId : chats) {
    // The service's copy catches up with the file once every item is confirmed.
    json::array theirs, mine;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    do {
      auto [status, held] = service_.get("/control/chats/" + chatId + "?running=0&waitMs=2000");
      if (status == 200) theirs = held.at("chat").at("items").as_array();
      mine = fileItems(chatId);
      if (!mine.empty() && mine == theirs) break;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    ASSERT_FALSE(mine.empty()) << chatId;
    EXPECT_EQ(mine.front().at("kind"), json::value("user")) << chatId;
    expectSameItems(mine, theirs);
    // No run of it is left with its token open.
    auto [runsStatus, open] = service_.get("/control/runs?chatId=" + chatId + "&issued=1&ended=0");
    ASSERT_EQ(runsStatus, 200);
    EXPECT_TRUE(open.at("runs").as_array().empty()) << chatId << " " << json::serialize(open);
  }
  expectFilesLoad("at the end");

  // A kill between an answer and the next save sends the last batch again from the saved
  // count. A kill just after a token was asked for leaves the app not knowing whether one was
  // issued, so it ends that run, which the service may never have given a token if the link
  // died before its answer. Anything else out of step is a fault.
  auto [status, faults] = service_.get("/control/protocol-faults");
  ASSERT_EQ(status, 200);
  for (const auto& f : faults.at("faults").as_array()) {
    const bool endOfUnissuedRun =
        f.at("kind") == json::value("run_end_unknown") &&
        std::string_view(f.at("detail").as_string()).ends_with("given no token");
    if (!endOfUnissuedRun) {
      EXPECT_EQ(f.at("kind"), json::value("duplicate")) << json::serialize(f);
    }
  }
}

}  // namespace
}  // namespace qb
