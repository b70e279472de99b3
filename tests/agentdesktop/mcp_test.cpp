// The engine's MCP side, driven by the app's own engine client.

#include "desktop/engine/mcp.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <set>

#include "desktop/call/envelope.hpp"
#include "desktop/engine/cli.hpp"
#include "support/sandbox.hpp"

namespace qb::agentdesktop {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

class EngineMcp : public test::Sandbox {
 protected:
  // Starts the engine from QB_AGENT_DESKTOP_EXE in the sandbox "app" directory, with a state
  // directory and home of its own.
  std::shared_ptr<desktop::Engine> start(bool headed = false) {
    desktop::EngineStart s;
    s.path = QB_AGENT_DESKTOP_EXE;
    s.dir = path("app");
    // No display and no bus: the protocol must not need either.
    s.env = {"AGENT_DESKTOP_HOME=" + path("state"), "PATH=/usr/bin:/bin", "HOME=" + path()};
    s.startTimeout = 10s;
    s.headed = headed;
    auto eng = desktop::startEngine(s);
    // EXPECT rather than ASSERT, so a failed start returns nullptr and each caller asserts on it.
    EXPECT_TRUE(eng) << eng.error().text();
    return eng ? *eng : nullptr;
  }
};

TEST_F(EngineMcp, ListsItsToolsAndAnswersPings) {
  // The same checks run for a headless and a headed start, each with a new engine that is dropped
  // at the end of its pass.
  for (const bool headed : {false, true}) {
    auto eng = start(headed);
    ASSERT_TRUE(eng);
    auto pong = eng->request("ping", json::object{}, 5s);
    ASSERT_TRUE(pong) << pong.error().text();
    EXPECT_FALSE(pong->error);
    // A ping must succeed with an empty object as its result.
    EXPECT_EQ(pong->result, json::object{});

    auto listed = eng->request("tools/list", json::object{}, 5s);
    ASSERT_TRUE(listed);
    std::set<std::string> names;
    for (const auto& t : listed->result.at("tools").as_array()) {
      names.emplace(t.at("name").as_string());
      // Every offered tool must declare an object as its input schema.
      EXPECT_EQ(t.at("inputSchema").at("type"), "object") << t.at("name");
    }
    // Tools the app never sends on Linux are served but not offered.
    EXPECT_EQ(names.count("desktop_paste"), 0u);

    auto unknown = eng->request("resources/list", json::object{}, 5s);
    ASSERT_TRUE(unknown);
    ASSERT_TRUE(unknown->error);
    // -32601 is the JSON-RPC code for a method that does not exist.
    EXPECT_EQ(unknown->error->code, -32601);
    EXPECT_EQ(unknown->error->message, "method not found");
  }
}

TEST_F(EngineMcp, FailuresComeAsEnvelopesTheAppReads) {
  auto eng = start();
  ASSERT_TRUE(eng);
  struct Case {
    std::string tool;
    json::object args;
    std::string code;
    std::string check;
  };
  // Tools that the engine serves but cannot carry out here give ACTION_FAILED with check
  // supported_action; a name it does not know gives UNKNOWN_TOOL with no check.
  const std::vector<Case> cases = {
      {"desktop_paste", {{"app", "x"}, {"text", "hi"}}, "ACTION_FAILED", "supported_action"},
      {"desktop_mouse_click", {{"xy", "1,1"}}, "ACTION_FAILED", "supported_action"},
      {"desktop_record", {{"action", "start"}}, "ACTION_FAILED", "supported_action"},
      {"desktop_teleport", {}, "UNKNOWN_TOOL", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    auto got = eng->callTool(c.tool, c.args, 5s);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(got->isError);
    auto env = desktop::readEnvelope(got->content);
    ASSERT_TRUE(env);
    EXPECT_FALSE(env->ok);
    EXPECT_EQ(env->command, c.tool);
    // The envelope's version must be exactly "1.4.0".
    EXPECT_EQ(env->version, "1.4.0");
    ASSERT_TRUE(env->error);
    EXPECT_EQ(env->error->code, c.code);
    EXPECT_EQ(env->error->details.check, c.check);
    EXPECT_EQ(env->delivery, "not_delivered");
    EXPECT_FALSE(env->error->message.empty());
  }
  // Arguments that are not an object are refused by the engine itself too.
  auto raw =
      eng->request("tools/call", json::object{{"name", "desktop_paste"}, {"arguments", "[]"}}, 5s);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->result.at("isError"), true);
}

TEST_F(EngineMcp, BadLinesAreAnsweredAndTheEngineGoesOn) {
  auto eng = start();
  ASSERT_TRUE(eng);
  // A bare string, an array, and a request whose method is a number; send() only shows that each
  // was written, and the ping afterwards shows the engine read past them.
  for (const json::value& noise :
       {json::value("just a string"), json::value(json::array{1, 2}),
        json::value(json::object{{"jsonrpc", "2.0"}, {"method", 5}, {"id", 9}})}) {
    ASSERT_TRUE(eng->send(noise));
  }
  auto pong = eng->request("ping", json::object{}, 5s);
  ASSERT_TRUE(pong) << pong.error().text();
  EXPECT_FALSE(eng->isDead());
}

TEST_F(EngineMcp, TheEndOfItsInputEndsItCleanly) {
  // runCliFor gives stdin from /dev/null: the engine must leave by itself, with status 0.
  auto got =
      desktop::runCliFor(5s, QB_AGENT_DESKTOP_EXE, path("app"), {"PATH=/usr/bin:/bin"}, {"mcp"});
  EXPECT_TRUE(got) << got.error().text();
}

}  // namespace
}  // namespace qb::agentdesktop
