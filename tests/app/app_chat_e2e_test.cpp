// A side-panel message end to end: the stand-in service sends `panel_send` over the real link to
// `quorbel-app run`, the app drives the fake claude, and the service ends up with the same chat
// the app keeps on disk, with no protocol fault on the way.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <thread>

#include "base/process.hpp"
#include "support/sandbox.hpp"
#include "support/stand_in.hpp"

namespace qb {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Sends one side-panel message from the test service through a spawned `quorbel-app run` and
// checks that the service and the app's own saved file end up holding the same chat. SetUp starts
// the service, writes an issued token where the app reads it, writes the fake claude's scenario
// and only then spawns the app, because the app reads all three at startup. The test then waits in
// order on the app's ready connection, the ack for `panel_send`, the ended run and the chat no
// longer running. After that it polls the app's chat file and compares it with the service's copy
// member by member, in both directions.
std::string line(const json::object& o) { return json::serialize(o); }

// Wraps one text piece as a stream_event content_block_delta line; the three pieces sent below,
// "Hello", ", here" and " is the answer.", join into the final text checked at the end of the
// test.
std::string delta(const std::string& text) {
  return line({{"type", "stream_event"},
               {"event", json::object{{"type", "content_block_delta"},
                                      {"delta", json::object{{"type", "text_delta"}, {"text", text}}}}}});
}

// Fixture state is the running service and the app process; `proc` stays empty if spawning fails,
// and TearDown allows for that.
class AppChatEndToEnd : public test::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    // The service must be up before its URL and a token can be handed to the app.
    ASSERT_TRUE(service.start());
    auto [status, issued] = service.control("/control/tokens");
    ASSERT_EQ(status, 200);
    // XDG_DATA_HOME points at "data" below, so this is the token file the app looks for when it
    // starts; it must exist before startApp.
    write("data/quorbel/app/app-token", std::string(issued.at("token").as_string()) + "\n");
    writeScenario();
    startApp();
  }

  void TearDown() override {
    // Kill, then a wait bounded to 10 s, so a stuck app cannot hang teardown.
    if (proc) {
      proc->kill();
      (void)proc->wait(Context::background().with_timeout(10s));
    }
    Sandbox::TearDown();
  }

  // A claude run that streams its answer in a few short pieces, then ends with usage.
  void writeScenario() {
    // The opening init line advertises the quorbel MCP server and one of its tools.
    json::array out{
        json::object{{"line", line({{"type", "system"}, {"subtype", "init"}, {"tools", json::array{"mcp__quorbel__x"}},
                                    {"mcp_servers", json::array{json::object{{"name", "quorbel"}}}}})}}};
    // Each piece is replayed 20 ms after the one before it, so the answer arrives as a stream
    // rather than all at once.
    for (const char* piece : {"Hello", ", here", " is the answer."})
      out.push_back(json::object{{"line", delta(piece)}, {"delayMs", 20}});
    // These usage counts, 12, 3, 5 and 7, must come back from the service as in, cw, cr and out.
    out.push_back(json::object{
        {"line", line({{"type", "result"}, {"subtype", "success"}, {"is_error", false},
                       {"result", "Hello, here is the answer."},
                       {"usage", json::object{{"input_tokens", 12},
                                              {"cache_creation_input_tokens", 3},
                                              {"cache_read_input_tokens", 5},
                                              {"output_tokens", 7}}}})}});
    // A single case, chosen when the arguments start with "-p"; QB_FAKE_SCENARIO below points the
    // fake at this file.
    json::object s{{"version", "2.1.400"},
                   {"loggedIn", true},
                   {"cases", json::array{json::object{{"argsPrefix", json::array{"-p"}}, {"out", out}}}}};
    write("scenario.json", json::serialize(s));
  }

  void startApp() {
    // The environment is exactly this list, not merged with the test's own; the fakes directory
    // comes first in PATH, so its programs are found before /usr/bin and /bin.
    base::SpawnSpec spec{.path = QB_APP_EXE,
                         .args = {"run"},
                         .env = {"HOME=" + path("home"), "XDG_DATA_HOME=" + path("data"),
                                 "XDG_CONFIG_HOME=" + path("config"),
                                 "PATH=" + std::string(QB_FAKES_DIR) + ":/usr/bin:/bin",
                                 "QB_FAKE_SCENARIO=" + path("scenario.json"), "QUORBEL_API_URL=" + service.url()},
                         .dir = path()};
    auto p = base::Process::spawn(spec);
    // A failed assert returns only from this helper, leaving `proc` empty.
    ASSERT_TRUE(p) << p.error().text();
    proc.emplace(std::move(*p));
  }

  test::StandIn service;
  std::optional<base::Process> proc;
};

TEST_F(AppChatEndToEnd, PanelSendRunsTheEngineAndTheServiceHoldsTheSameChat) {
  // The service holds the request for up to 20 s until an open app connection has been sent
  // `ready`; a message sent earlier would have no app to reach.
  auto [readyStatus, apps] = service.get("/control/apps?state=open&ready=1&min=1&waitMs=20000");
  ASSERT_EQ(readyStatus, 200);

  // The reply echoes the message as sent, and its reqId and chatId key every later query.
  auto [sendStatus, sent] = service.control("/control/panel/send", json::object{{"text", "hello"}, {"engine", "claude"}});
  ASSERT_EQ(sendStatus, 200);
  const json::object& msg = sent.at("msg").as_object();
  const std::string reqId(msg.at("reqId").as_string());
  const std::string chatId(msg.at("chatId").as_string());

  auto [ackStatus, acks] = service.get("/control/panel/acks?reqId=" + reqId + "&min=1&waitMs=20000");
  ASSERT_EQ(ackStatus, 200);
  const json::object& ack = acks.at("acks").as_array().at(0).as_object();
  EXPECT_EQ(ack.at("ok"), json::value(true));
  EXPECT_TRUE(ack.at("error").is_null());
  EXPECT_EQ(ack.at("known"), json::value(true));

  // ended=1 waits until the run has finished, so the usage totals are final.
  auto [runStatus, runs] = service.get("/control/runs?chatId=" + chatId + "&ended=1&min=1&waitMs=20000");
  ASSERT_EQ(runStatus, 200);
  const json::object& run = runs.at("runs").as_array().at(0).as_object();
  EXPECT_EQ(run.at("answer").at("kind"), json::value("ok"));
  EXPECT_EQ(run.at("issued"), json::value(true));
  EXPECT_EQ(run.at("engine"), json::value("claude"));
  ASSERT_TRUE(run.at("ended").is_object());
  EXPECT_EQ(run.at("ended").at("usage"), json::parse(R"({"in":12,"cw":3,"cr":5,"out":7})")) << json::serialize(run);

  // running=0 waits until the chat has no run going, so its item list is complete.
  auto [chatStatus, held] = service.get("/control/chats/" + chatId + "?running=0&waitMs=20000");
  ASSERT_EQ(chatStatus, 200) << json::serialize(held);
  const json::object& chat = held.at("chat").as_object();
  EXPECT_EQ(chat.at("state"), json::value("open"));
  EXPECT_TRUE(chat.at("stopped").is_null());
  const json::array& theirs = chat.at("items").as_array();

  // The app saves on a timer; its file holds the finished run once it has as many items.
  const std::string file = "data/quorbel/app/chats/" + chatId + ".json";
  // A missing file or a parse error, for instance while a save is half written, leaves `mine` at
  // its last good value; the loop ends once it has as many items as the service's copy or after 10
  // s.
  json::array mine;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    boost::system::error_code ec;
    json::value v = exists(file) ? json::parse(read(file), ec) : json::value();
    if (!ec && v.is_object() && v.as_object().contains("items")) mine = v.at("items").as_array();
    if (mine.size() >= theirs.size() || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(20ms);
  }

  ASSERT_GE(theirs.size(), 2u) << json::serialize(chat);
  // Catches the case where the deadline ran out before the file caught up.
  ASSERT_EQ(mine.size(), theirs.size()) << json::serialize(mine) << "\n" << json::serialize(theirs);
  // Checks both directions: every member the service holds matches the app's file, and every
  // member in the file also reached the service.
  for (std::size_t i = 0; i < theirs.size(); ++i) {
    const json::object& t = theirs[i].as_object();
    const json::object& m = mine[i].as_object();
    for (const auto& [k, v] : t) {
      ASSERT_TRUE(m.contains(k)) << "item " << i << " member " << k;
      EXPECT_EQ(m.at(k), v) << "item " << i << " member " << k;
    }
    for (const auto& [k, v] : m) EXPECT_TRUE(t.contains(k)) << "item " << i << " member " << k << " not uploaded";
  }
  EXPECT_EQ(theirs.front().at("kind"), json::value("user"));
  EXPECT_EQ(theirs.front().at("text"), json::value("hello"));
  EXPECT_EQ(theirs.back().at("kind"), json::value("assistant"));
  EXPECT_EQ(theirs.back().at("text"), json::value("Hello, here is the answer."));

  // Any fault on the link during the whole exchange fails the test.
  auto [faultStatus, faults] = service.get("/control/protocol-faults");
  ASSERT_EQ(faultStatus, 200);
  EXPECT_TRUE(faults.at("faults").as_array().empty()) << json::serialize(faults);
}

}  // namespace
}  // namespace qb
