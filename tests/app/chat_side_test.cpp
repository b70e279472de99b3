// The chat side inside the app object, on the fake link and the fake engines: the side panel's
// requests become acknowledged chat runs, and the service's messages reach the chat manager.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>

#include "app/app.hpp"
#include "app/chat_side.hpp"
#include "app_fakes.hpp"
#include "appchat/ids.hpp"
#include "support/sandbox.hpp"

namespace qb {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Runs the app object against a fake link and fake engine executables from QB_FAKES_DIR, scripted
// by a scenario file, and checks the messages the app sends. Tests feed service messages through
// onMessage(), and waitFor() moves the app's outgoing messages from the fake link into sent,
// keeping positions across calls. The scenario answers a run whose arguments start with -p with an
// init line, a text delta and a successful result.
std::string j(const json::object& o) { return json::serialize(o); }

const std::string kInit = j({{"type", "system"}, {"subtype", "init"}, {"tools", json::array{"mcp__quorbel__x"}},
                             {"mcp_servers", json::array{json::object{{"name", "quorbel"}}}}});
const std::string kDelta =
    j({{"type", "stream_event"},
       {"event", json::object{{"type", "content_block_delta"},
                              {"delta", json::object{{"type", "text_delta"}, {"text", "hi there"}}}}}});
const std::string kResultOK = j({{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", "hi"},
                                 {"usage", json::object{{"input_tokens", 1}, {"output_tokens", 4}}}});

class ChatSide : public test::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    const std::string bin = QB_FAKES_DIR;
    // Only PATH resolves, to the fakes directory, so the engines the app finds are the fake
    // executables.
    d = newDepsAt("linux", path("home"), [bin](std::string_view n) { return n == "PATH" ? bin : std::string(); }, "");
    // Points engine processes at the scenario file while keeping a short system PATH.
    d.environ = [this] {
      return std::vector<std::string>{"QB_FAKE_SCENARIO=" + path("scenario.json"), "PATH=/usr/bin:/bin"};
    };
    d.appDir = path("app");
    d.api = "https://api.example/";
    d.lang = "en";
    // The fake engine reports this version and a signed-in state and records its calls to
    // calls.jsonl.
    json::object s{{"version", "2.1.400"},
                   {"loggedIn", true},
                   {"record", path("calls.jsonl")},
                   {"cases", json::array{json::object{{"argsPrefix", json::array{"-p"}},
                                                      {"out", json::array{json::object{{"line", kInit}},
                                                                          json::object{{"line", kDelta}},
                                                                          json::object{{"line", kResultOK}}}}}}}};
    write("scenario.json", json::serialize(s));
  }
  void TearDown() override {
    a.reset();
    Sandbox::TearDown();
  }

  app& make() {
    // The factory hands over the shared fake link, so the test reads everything the app sends
    // through it.
    a = newAppWith(Context::background(), d, [this](app&) { return fake; });
    return *a;
  }

  // The first message of that kind sent from `from` on, waiting for it; its position is kept
  // in `at`.
  json::object waitFor(std::string_view kind, std::size_t from = 0) {
    // Twenty seconds of real time; on timeout it records a failure and returns an empty object,
    // which the upload loop uses to stop.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      // Rescans from `from` on every pass, since newly moved messages are appended to sent.
      for (std::size_t i = from; i < sent.size(); ++i) {
        json::object o = json::parse(sent[i]).as_object();
        if (o["t"].as_string() == kind) {
          at = i;
          return o;
        }
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no " << kind;
        return {};
      }
      // Moves more of what the app sent into sent before the next scan.
      for (auto& f : fake->sent.take(1)) sent.push_back(std::move(f));
    }
  }

  link::ServerMsg ready() {
    link::ServerMsg m;
    m.T = "ready";
    m.BootID = "boot-1";
    return m;
  }
  link::ServerMsg panelSend(std::string reqId, std::string chatId) {
    link::ServerMsg m;
    m.T = "panel_send";
    m.ReqID = std::move(reqId);
    m.ChatID = std::move(chatId);
    m.IsNew = true;
    m.Engine = "claude";
    m.Text = "hello";
    return m;
  }

  deps d;
  std::shared_ptr<test::FakeLink> fake = std::make_shared<test::FakeLink>();
  std::unique_ptr<app> a;
  std::vector<std::string> sent;
  std::size_t at = 0;
};

TEST_F(ChatSide, PanelSendIsAcknowledgedThenRunAndUploaded) {
  app& ap = make();
  ap.onMessage(ready());
  const std::string chatId = appchat::newID();
  ap.onMessage(panelSend("r1", chatId));

  (void)waitFor("panel_send_ack");
  EXPECT_EQ(sent[at], R"({"t":"panel_send_ack","reqId":"r1","ok":true})");
  json::object token = waitFor("run_token");
  EXPECT_EQ(token["chat"].as_string(), chatId);
  EXPECT_EQ(token["engine"].as_string(), "claude");

  link::ServerMsg ack;
  ack.T = "run_token_ack";
  ack.RunID = std::string(token["runId"].as_string());
  ack.OK = true;
  ack.Token = "tok-1";
  ap.onMessage(ack);

  json::object end = waitFor("run_end");
  EXPECT_EQ(end["runId"].as_string(), ack.RunID);
  // The finished chat reaches the service with the engine's answer in it; each upload waits
  // for the one before to be acknowledged.
  bool answered = false;
  // Acknowledges each upload so the app sends the next, stopping once one carries the engine's
  // text or waitFor gives up.
  for (std::size_t from = 0; !answered;) {
    json::object put = waitFor("chat_put", from);
    if (put.empty()) break;
    EXPECT_EQ(put["chatId"].as_string(), chatId);
    answered = json::serialize(put).find("hi there") != std::string::npos;
    from = at + 1;
    link::ServerMsg got;
    got.T = "chat_put_ack";
    got.ReqID = std::string(put["reqId"].as_string());
    got.ChatID = chatId;
    got.OK = true;
    // Have is the position after this upload: from 0 with 3 items gives 3.
    got.Have = put["from"].as_int64() + static_cast<std::int64_t>(put["items"].as_array().size());
    ap.onMessage(got);
  }
  EXPECT_TRUE(answered);
  EXPECT_FALSE(ap.chat->busy());
}

TEST_F(ChatSide, PanelSendRefusals) {
  app& ap = make();
  // Without a request id nothing is answered; a bad chat id is refused as bad.
  ap.onMessage(panelSend("", appchat::newID()));
  // The slash and the space make the chat id bad; the request without an id gets no ack at all.
  ap.onMessage(panelSend("r2", "no/such id"));
  (void)waitFor("panel_send_ack");
  EXPECT_EQ(sent[at], R"({"t":"panel_send_ack","reqId":"r2","ok":false,"error":"bad"})");
  // Every message before the ack for r2 is something else, so the empty request id was answered
  // with nothing.
  for (std::size_t i = 0; i < at; ++i) EXPECT_EQ(sent[i].find("panel_send_ack"), std::string::npos) << sent[i];
}

// Both busy and too many map to busy, and any error outside the known ones maps to bad.
TEST(PanelAckError, Words) {
  const std::vector<std::pair<Status, std::string>> cases = {
      {Status{}, ""},
      {fail(appchat::kBusy), "busy"},
      {fail(appchat::kTooMany), "busy"},
      {fail(appchat::kTooLong), "too_long"},
      {fail(appchat::kMissing), "missing"},
      {fail(appchat::kClosed), "closed"},
      {fail(appchat::kBad), "bad"},
      {fail(Error("anything else")), "bad"},
  };
  for (const auto& [err, word] : cases) EXPECT_EQ(panelAckError(err), word) << word;
}

}  // namespace
}  // namespace qb
