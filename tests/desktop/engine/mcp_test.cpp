// The MCP client against a stand-in engine with faults on demand (tests/fakes/engine-peer.cpp)
// and against a real MCP server.

#include "desktop/engine/mcp.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "base/text.hpp"
#include "support/eventually.hpp"
#include "support/no_hang.hpp"
#include "support/sandbox.hpp"

namespace qb::desktop {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Exercises the MCP client by starting a separate peer program with startEngine; the
// ENGINE_PEER_MODE variable chooses how that peer behaves, and the tests then send calls with
// callTool or request. Each answer is a Result: the tool's content items on success, or an error
// whose text is checked against fixed messages, with kEngineTimedOut and kEngineEnded marking a
// timeout and a finished process. A second, headed engine can be attached as the physical twin of
// the first, and the tests follow that twin through attach, take and kill. The last test runs the
// same framing against a real MCP server under node, when one is installed.
class Mcp : public test::Sandbox {
 protected:
  // Every start passes AGENT_DESKTOP_SESSION=s9 so the echo tool can report it back; headed is
  // passed through the spec and returns in the echo answer.
  EngineStart spec(const std::string& mode, bool headed = false) const {
    return EngineStart{.path = QB_ENGINE_PEER,
                       .dir = path("app"),
                       .env = {"ENGINE_PEER_MODE=" + mode, "AGENT_DESKTOP_SESSION=s9"},
                       .startTimeout = 10s,
                       .headed = headed};
  }
  // On failure the error text is recorded and null is returned, so callers can ASSERT_TRUE on the
  // pointer.
  std::shared_ptr<Engine> start(const std::string& mode = "serve", bool headed = false) {
    auto eng = startEngine(spec(mode, headed));
    EXPECT_TRUE(eng) << eng.error().text();
    return eng ? *eng : nullptr;
  }
  // Parses the text of the first content item; an empty answer records a failure and gives a null
  // json value instead of indexing past the end.
  static json::value firstJson(const ToolAnswer& a) {
    EXPECT_FALSE(a.content.empty());
    return a.content.empty() ? json::value() : json::parse(a.content[0].text);
  }
};

TEST_F(Mcp, CallsAToolAndReadsEveryContentItem) {
  // Both headless and headed starts must carry the args, the session and the headed flag through
  // unchanged.
  for (const bool headed : {false, true}) {
    auto eng = start("serve", headed);
    ASSERT_TRUE(eng);
    EXPECT_TRUE(fs::is_directory(path("app"))) << "the working folder is made";
    const json::object args{{"app", "계산기"}, {"n", 3}};
    auto got = eng->callTool("echo", args, 5s);
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->content.size(), 2u);
    EXPECT_EQ(firstJson(*got),
              json::value({{"args", args}, {"session", "s9"}, {"headed", headed}}));
    // The second item is an image whose data and mimeType come back exactly as sent.
    EXPECT_EQ(got->content[1], (Content{.type = "image", .data = "aGk=", .mimeType = "image/png"}));
    EXPECT_FALSE(got->isError);
    // The engine must be dead by the time stop returns.
    eng->stop();
    EXPECT_TRUE(eng->isDead());
  }
}

TEST_F(Mcp, AnswersTheEnginesOwnRequests) {
  auto eng = start();
  ASSERT_TRUE(eng);
  // The two items are the replies the client sent to the peer's own requests: an empty result for
  // numeric id 7, and the JSON-RPC method-not-found error, -32601, for the string id q.
  auto got = eng->callTool("ping", {}, 5s);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->content.size(), 2u);
  EXPECT_EQ(json::parse(got->content[0].text),
            json::parse(R"({"jsonrpc":"2.0","id":7,"result":{}})"));
  EXPECT_EQ(
      json::parse(got->content[1].text),
      json::parse(
          R"({"jsonrpc":"2.0","id":"q","error":{"code":-32601,"message":"method not found"}})"));
}

TEST_F(Mcp, SkipsLinesThatAreNoReplyToTheCall) {
  auto eng = start();
  ASSERT_TRUE(eng);
  // Not JSON, an array, unknown and string and fractional ids, wrongly typed members and a
  // notification come first; only the last line answers the call.
  auto got = eng->callTool("noise", {}, 5s);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->content.size(), 1u);
  EXPECT_EQ(got->content[0].text, "real");
  // If a skipped line had been matched to the wrong call, replies would drift by one and this call
  // would fail.
  auto next = eng->callTool("echo", {}, 5s);
  EXPECT_TRUE(next) << "the client is still in step";
}

TEST_F(Mcp, LongLines) {
  auto eng = start();
  ASSERT_TRUE(eng);
  // 9u << 20 is 9,437,184 bytes of text in one content item, which still fits within the line
  // limit.
  auto big = eng->callTool("big", {}, 20s);
  ASSERT_TRUE(big) << big.error().text();
  EXPECT_EQ(big->content.at(0).text.size(), 9u << 20);
  // Over the line limit: skipped, not fatal, and not taken as the answer.
  auto huge = eng->callTool("huge", {}, 60s);
  ASSERT_TRUE(huge) << huge.error().text();
  EXPECT_EQ(huge->content.at(0).text, "after the huge line");
  EXPECT_FALSE(eng->isDead());
}

TEST_F(Mcp, ToolErrors) {
  auto eng = start();
  ASSERT_TRUE(eng);
  auto failed = eng->callTool("fail", {}, 5s);
  ASSERT_FALSE(failed);
  const std::string message = "고장 " + std::string(300, 'x');
  // The expected text uses the same cutBytes call, so this checks the prefix and the 200-byte
  // limit on the message.
  EXPECT_EQ(failed.error().text(), "엔진 오류: " + std::string(base::cutBytes(message, 200)));
  auto garbage = eng->callTool("garbage", {}, 5s);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().text(), "엔진 답을 읽지 못했습니다");
  // request returns the raw JSON-RPC reply, so an error object counts as success at this level,
  // while callTool turns the same reply into a failure.
  auto raw = eng->request("tools/call", json::object{{"name", "fail"}}, 5s);
  ASSERT_TRUE(raw) << "an error reply is a reply";
  ASSERT_TRUE(raw->error);
  EXPECT_EQ(raw->error->code, -32000);
}

TEST_F(Mcp, ATimedOutCallLeavesTheEngineUsable) {
  auto eng = start();
  ASSERT_TRUE(eng);
  // The call gives up after 200ms with kEngineTimedOut, and the next call on the same engine must
  // still succeed.
  auto slow = eng->callTool("slow", {}, 200ms);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().is(kEngineTimedOut));
  EXPECT_EQ(slow.error().text(), "엔진이 시간 안에 답하지 않았습니다");
  auto next = eng->callTool("echo", {}, 5s);
  EXPECT_TRUE(next);
}

TEST_F(Mcp, AnEngineThatEndsFailsEveryWaitingCallAtOnce) {
  // crash and close are two ways the peer ends; in both, the ending call and the slow call already
  // waiting must fail with kEngineEnded within 10s, long before their own 60s timeouts.
  for (const std::string ending : {"crash", "close"}) {
    SCOPED_TRACE(ending);
    auto eng = start();
    ASSERT_TRUE(eng);
    auto waiting = std::async(std::launch::async, [&] { return eng->callTool("slow", {}, 60s); });
    // The slow call is on the wire before the one that ends the engine.
    std::this_thread::sleep_for(100ms);
    Result<ToolAnswer> ended = fail("not run");
    Result<ToolAnswer> other = fail("not run");
    ASSERT_TRUE(test::returnsWithin(
        [&] {
          ended = eng->callTool(ending, {}, 60s);
          other = waiting.get();
        },
        10s));
    for (const auto* r : {&ended, &other}) {
      ASSERT_FALSE(*r);
      EXPECT_TRUE(r->error().is(kEngineEnded)) << r->error().text();
    }
    EXPECT_TRUE(eng->isDead());
    // Once the engine has ended, even a raw request must fail with kEngineEnded.
    auto after = eng->request("tools/call", json::object{{"name", "echo"}}, 5s);
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().is(kEngineEnded));
  }
}

TEST_F(Mcp, StartFailuresSayWhy) {
  struct Case {
    std::string mode;
    std::chrono::milliseconds timeout;
    std::string text;
  };
  // stderr-exit expects the peer's stderr text after the ended message, init-error expects the
  // server's error text as it is, and mute must time out after 300ms.
  const std::vector<Case> cases = {
      {"stderr-exit", 10s, "엔진이 끝났습니다: why it failed: 화면을 찾지 못함"},
      {"init-error", 10s, "bad version"},
      {"mute", 300ms, "엔진이 시간 안에 답하지 않았습니다"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto s = spec(c.mode);
    s.startTimeout = c.timeout;
    auto eng = startEngine(s);
    ASSERT_FALSE(eng);
    EXPECT_EQ(eng.error().text(), c.text);
  }
  // A path with no executable must also fail to start; the text is not checked here.
  auto s = spec("serve");
  s.path = path("no-such-engine");
  EXPECT_FALSE(startEngine(s));
}

TEST_F(Mcp, TheTwinLivesAndDiesWithItsEngine) {
  auto eng = start();
  auto twin = start("serve", true);
  ASSERT_TRUE(eng && twin);
  // A freshly started engine has no twin.
  EXPECT_EQ(eng->physical(), nullptr);
  ASSERT_TRUE(eng->attachPhysical(twin));
  EXPECT_EQ(eng->physical(), twin);

  // A racing caller's twin replaces the older one, which is killed.
  auto racer = start("serve", true);
  ASSERT_TRUE(eng->attachPhysical(racer));
  EXPECT_TRUE(twin->isDead());
  EXPECT_EQ(eng->physical(), racer);
  // Detaching twin fails because it is no longer the attached one.
  EXPECT_FALSE(eng->detachPhysical(twin));

  // Killing the engine also kills its current twin, and from then on the engine refuses any twin.
  eng->kill();
  EXPECT_TRUE(eng->isDead());
  EXPECT_TRUE(racer->isDead());
  auto late = start("serve", true);
  EXPECT_FALSE(eng->attachPhysical(late)) << "no twin once the engine is ending";
  // late was never attached, so the test kills it itself.
  late->kill();
}

TEST_F(Mcp, TakingTheTwinWithoutEndingAllowsANewOne) {
  auto eng = start();
  auto twin = start("serve", true);
  ASSERT_TRUE(eng && twin);
  ASSERT_TRUE(eng->attachPhysical(twin));
  // takePhysical(false) hands the twin back and allows a new attach, while takePhysical(true) also
  // refuses every later attach.
  EXPECT_EQ(eng->takePhysical(false), twin);
  EXPECT_EQ(eng->physical(), nullptr);
  EXPECT_TRUE(eng->attachPhysical(twin));
  EXPECT_EQ(eng->takePhysical(true), twin);
  EXPECT_FALSE(eng->attachPhysical(twin));
  // The twin was taken back, so the engine no longer ends it and the test kills it itself.
  twin->kill();
}

TEST_F(Mcp, TheSessionIsEndedOnce) {
  auto eng = start();
  ASSERT_TRUE(eng);
  // takeSessionToEnd gives the session once and clears it, so the next call, like a call before
  // any session is set, returns empty.
  EXPECT_EQ(eng->takeSessionToEnd(), "");
  eng->setSession("abc");
  EXPECT_EQ(eng->session(), "abc");
  EXPECT_EQ(eng->takeSessionToEnd(), "abc");
  EXPECT_EQ(eng->takeSessionToEnd(), "");
}

// The framing against a real MCP server. `startEngine` always passes `mcp`; the server takes
// its transport as the first argument, so a tiny wrapper drops ours.
TEST_F(Mcp, TalksToARealMcpServer) {
  const std::string server = QB_MCP_EVERYTHING;
  if (!fs::exists(server))
    GTEST_SKIP() << "@modelcontextprotocol/server-everything is not installed (scripts/setup)";
  std::string node;
  // The last path that exists wins, so /usr/bin/node is used when both are installed.
  for (const char* p : {"/usr/local/bin/node", "/usr/bin/node"})
    if (fs::exists(p)) node = p;
  if (node.empty()) GTEST_SKIP() << "node is not installed";
  // shift drops the first argument that startEngine passes, and exec runs node with the server in
  // stdio mode.
  write("wrapper.sh", "#!/bin/sh\nshift\nexec " + node + " " + server + " stdio\n");
  // owner_all gives the wrapper mode 0700, so it can be executed.
  fs::permissions(path("wrapper.sh"), fs::perms::owner_all);
  auto eng = startEngine(EngineStart{.path = path("wrapper.sh"),
                                     .dir = path("app"),
                                     .env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + path()},
                                     .startTimeout = 30s});
  ASSERT_TRUE(eng) << eng.error().text();
  auto echo = (*eng)->callTool("echo", {{"message", "안녕 quorbel"}}, 30s);
  ASSERT_TRUE(echo) << echo.error().text();
  ASSERT_EQ(echo->content.size(), 1u);
  EXPECT_EQ(echo->content[0], (Content{.type = "text", .text = "Echo: 안녕 quorbel"}));
  EXPECT_FALSE(echo->isError);

  auto image = (*eng)->callTool("get-tiny-image", {}, 30s);
  ASSERT_TRUE(image) << image.error().text();
  bool sawImage = false;
  // The image tool's answer may hold other items too, so only image items are checked, and at
  // least one must appear.
  for (const auto& c : image->content) {
    if (c.type != "image") continue;
    sawImage = true;
    EXPECT_EQ(c.mimeType, "image/png");
    EXPECT_FALSE(c.data.empty());
  }
  EXPECT_TRUE(sawImage);

  auto unknown = (*eng)->callTool("no-such-tool", {}, 30s);
  // Either a failed call or an answer flagged isError is accepted.
  EXPECT_TRUE(!unknown || unknown->isError) << "an unknown tool is an error either way";
  (*eng)->stop();
  EXPECT_TRUE((*eng)->isDead());
}

}  // namespace
}  // namespace qb::desktop
