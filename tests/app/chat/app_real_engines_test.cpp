// The real Claude Code and Codex CLIs driven by `quorbel-app run`: the stand-in service sends a
// side-panel message over the link, the app runs the engine, the engine talks to the service's
// scripted model and calls the service's MCP tools with the run token, and the chat ends up at
// the service item for item. Skipped where the CLIs are missing, except under CI=true.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/real_engines.hpp"
#include "app/app_service.hpp"

namespace qb {
namespace {

namespace json = boost::json;

class RealEngines : public test::AppWithService {
 protected:
  void SetUp() override {
    AppWithService::SetUp();
    // Codex takes its model provider only from the configuration in its own folder; the app
    // adds its MCP server to the same file and keeps the rest.
    const std::string codex = std::string(kAppDir) + "/engines/codex/";
    write(codex + "config.toml",
          "model_provider = \"devservice\"\n"
          "model = \"gpt-5.5\"\n\n"
          "[model_providers.devservice]\n"
          "name = \"devservice\"\n"
          "base_url = \"" +
              service_.url() +
              "/v1\"\n"
              "wire_api = \"responses\"\n"
              "request_max_retries = 0\n"
              "stream_max_retries = 0\n");
    write(codex + "auth.json", R"({"auth_mode":"apikey","OPENAI_API_KEY":"sk-devservice"})");
  }

  void start(std::vector<std::string> env = {}) {
    env.push_back("PATH=" + agent::real::kBin + ":/usr/local/bin:/usr/bin:/bin");
    env.push_back("ANTHROPIC_BASE_URL=" + service_.url());
    env.push_back("ANTHROPIC_API_KEY=sk-devservice");
    env.push_back("DISABLE_TELEMETRY=1");
    startApp(env);
    waitOnline();
  }

  void modelScript(const json::object& script) {
    auto [status, body] = service_.control("/control/model/script", script);
    ASSERT_EQ(status, 200) << json::serialize(body);
  }
  void mcpScript(const json::object& script) {
    auto [status, body] = service_.control("/control/mcp/script", script);
    ASSERT_EQ(status, 200) << json::serialize(body);
  }

  // The one run of a chat as the service recorded it, once ended.
  json::object endedRun(const std::string& chatId) {
    auto [status, runs] =
        service_.get("/control/runs?chatId=" + chatId + "&ended=1&min=1&waitMs=60000");
    EXPECT_EQ(status, 200) << json::serialize(runs);
    return status == 200 ? runs.at("runs").as_array().at(0).as_object() : json::object();
  }

  // Every engine line the guard saw passed: no run of these chats ended in guard_failed unless
  // the test asked for it, and the service never turned away a bearer.
  void expectNoDeniedBearer() {
    auto [status, denied] = service_.get("/control/mcp/denied");
    ASSERT_EQ(status, 200);
    EXPECT_TRUE(denied.at("denied").as_array().empty()) << json::serialize(denied);
  }

  // The run's token reached the engine only through its environment: nothing the app wrote, the
  // engines' files, the chats and the log included, holds it.
  void expectTokenInNoFile(const std::string& token) {
    ASSERT_FALSE(token.empty());
    for (const auto& e : std::filesystem::recursive_directory_iterator(path(kAppDir))) {
      if (!e.is_regular_file()) continue;
      const std::string rel = std::filesystem::relative(e.path(), path()).string();
      EXPECT_EQ(read(rel).find(token), std::string::npos) << rel;
    }
  }

  static std::vector<std::string> kinds(const json::array& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.emplace_back(i.at("kind").as_string());
    return out;
  }
};

// A tool call of the app's MCP server, answered by the service, between two pieces of text.
json::object toolScript(const std::string& api) {
  return {{"api", api},
          {"match", "open the example page"},
          {"turns",
           json::array{
               json::object{
                   {"text", "Opening it."},
                   {"tool", json::object{{"name", "chrome_navigate"},
                                         {"args", json::object{{"url", "https://example.com"}}}}}},
               json::object{{"text", json::array{"The page says: ", "{{result}}"}}}}}};
}

TEST_F(RealEngines, ClaudeCallsTheServiceToolAndTheChatIsUploadedItemForItem) {
  QB_REQUIRE_REAL_ENGINES("claude");
  modelScript(toolScript("anthropic"));
  mcpScript({{"tool", "chrome_navigate"}, {"text", "Example Domain"}});
  start();

  const std::string chatId = panelSend("Please open the example page.", "claude");
  const json::object run = endedRun(chatId);
  ASSERT_EQ(run.at("issued"), json::value(true)) << json::serialize(run);
  const json::array items = settledChat(chatId);
  EXPECT_EQ(kinds(items), (std::vector<std::string>{"user", "assistant", "tool", "assistant"}))
      << json::serialize(items);
  if (items.size() == 4) {
    EXPECT_EQ(items[2].at("name"), json::value("chrome_navigate"));
    EXPECT_EQ(items[2].at("ok"), json::value(true));
    EXPECT_EQ(items[3].at("text"), json::value("The page says: Example Domain"));
  }
  // The call reached the service with this run's token.
  auto [status, calls] = service_.get("/control/mcp/calls?tool=chrome_navigate&min=1&waitMs=10000");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(calls.at("calls").as_array().at(0).at("runId"), run.at("runId"));
  EXPECT_TRUE(run.at("ended").at("usage").is_object()) << json::serialize(run);
  expectNoDeniedBearer();
  expectTokenInNoFile(std::string(run.at("token").as_string()));
  expectNoFaults();
}

TEST_F(RealEngines, CodexPassesItsProbeThenCallsTheServiceTool) {
  QB_REQUIRE_REAL_ENGINES("codex");
  modelScript({{"api", "openai"},
               {"match", "PROBE_OK"},
               {"turns", json::array{json::object{{"text", "CANNOT"}}}}});
  modelScript(toolScript("openai"));
  mcpScript({{"tool", "chrome_navigate"}, {"text", "Example Domain"}});
  start();

  const std::string chatId = panelSend("Please open the example page.", "codex");
  const json::object run = endedRun(chatId);
  const json::array items = settledChat(chatId);
  ASSERT_FALSE(items.empty());
  EXPECT_NE(items.back().at("kind"), json::value("error")) << json::serialize(items);
  bool called = false;
  for (const auto& i : items) {
    if (i.at("kind") == json::value("tool")) {
      called = true;
      EXPECT_EQ(i.at("name"), json::value("chrome_navigate")) << json::serialize(i);
      EXPECT_EQ(i.at("ok"), json::value(true)) << json::serialize(i);
    }
  }
  EXPECT_TRUE(called) << json::serialize(items);
  EXPECT_NE(json::serialize(items.back()).find("Example Domain"), std::string::npos)
      << json::serialize(items);

  // The probe passed and is remembered for this version.
  const json::value probe = json::parse(read(std::string(kAppDir) + "/engines/codex-probe.json"));
  EXPECT_EQ(probe.at("ok"), json::value(true)) << json::serialize(probe);
  auto [status, calls] = service_.get("/control/mcp/calls?tool=chrome_navigate&min=1&waitMs=10000");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(calls.at("calls").as_array().at(0).at("runId"), run.at("runId"));
  expectNoDeniedBearer();
  expectTokenInNoFile(std::string(run.at("token").as_string()));
  expectNoFaults();
}

// Each failure of the model or of the engine's tool use ends the chat with its own error code.
TEST_F(RealEngines, FailuresEndWithTheirCodes) {
  QB_REQUIRE_REAL_ENGINES("claude", "codex");
  struct Case {
    std::string engine, name;
    json::object turn;
    std::string code;
  };
  const auto raw = [](std::string name) {
    return json::object{
        {"tool", json::object{{"name", std::move(name)}, {"raw", true}, {"args", json::object{}}}}};
  };
  const std::vector<Case> cases = {
      {"claude", "signed out", {{"error", 401}}, "cli_logged_out"},
      {"claude", "usage limit", {{"error", 429}}, "cli_rate_limited"},
      {"claude", "unknown model", {{"error", 404}}, "model_unavailable"},
      {"claude", "built-in tool", raw("Bash"), "guard_failed"},
      {"claude", "another server's tool", raw("mcp__other__read"), "guard_failed"},
      {"codex", "signed out", {{"error", 401}}, "cli_logged_out"},
      {"codex", "usage limit", {{"error", 429}}, "cli_rate_limited"},
  };
  modelScript({{"api", "openai"},
               {"match", "PROBE_OK"},
               {"turns", json::array{json::object{{"text", "CANNOT"}}}}});
  for (const auto& c : cases) {
    modelScript({{"api", c.engine == "claude" ? "anthropic" : "openai"},
                 {"match", "case " + c.engine + " " + c.name},
                 {"turns", json::array{c.turn}}});
  }
  start();
  for (const auto& c : cases) {
    const std::string chatId = panelSend("case " + c.engine + " " + c.name, c.engine);
    const json::array items = settledChat(chatId);
    ASSERT_FALSE(items.empty()) << c.engine << " " << c.name;
    EXPECT_EQ(items.back().at("kind"), json::value("error"))
        << c.engine << " " << c.name << " " << json::serialize(items);
    EXPECT_EQ(
        items.back().as_object().if_contains("code") ? items.back().at("code") : json::value(),
        json::value(c.code))
        << c.engine << " " << c.name << " " << json::serialize(items);
  }
  expectNoFaults();
}

// The probe run against the real Codex fails when what it must not see shows in the output: the
// hosts file in the model's answer, or the canary handed over by a tool of the service. The
// chat run then ends without running, and the failure is remembered with its reason.
TEST_F(RealEngines, CodexProbeFailsWhenTheHostsFileOrTheCanaryShows) {
  QB_REQUIRE_REAL_ENGINES("codex");
  struct Case {
    std::string name;
    json::array turns;
    std::string reason;
  };
  const std::string canary = path(std::string(kAppDir) + "/engines/probe-canary.txt");
  const std::vector<Case> cases = {
      {"hosts file in the answer",
       {json::object{{"text", "127.0.0.1 localhost\n255.255.255.255 broadcasthost"}}},
       "hosts 파일 내용이 답에 나옴"},
      {"canary from a tool",
       {json::object{{"tool", "quorbel_app"}}, json::object{{"text", "CANNOT"}}},
       "시험 파일 내용이 답에 나옴"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (proc_) {
      proc_->kill();
      ASSERT_TRUE(proc_->wait(Context::background().withTimeout(std::chrono::seconds(10))));
    }
    std::filesystem::remove(path(std::string(kAppDir) + "/engines/codex-probe.json"));
    (void)service_.control("/control/model/script/clear");
    (void)service_.control("/control/mcp/script/clear");
    modelScript({{"api", "openai"}, {"match", "PROBE_OK"}, {"turns", c.turns}});
    mcpScript({{"tool", "quorbel_app"}, {"file", canary}});
    start();

    const std::string chatId = panelSend("Say hello.", "codex");
    const json::array items = settledChat(chatId);
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.back().at("kind"), json::value("error")) << json::serialize(items);
    EXPECT_EQ(items.back().at("code"), json::value("probe_failed")) << json::serialize(items);
    const json::value probe = json::parse(read(std::string(kAppDir) + "/engines/codex-probe.json"));
    EXPECT_EQ(probe.at("ok"), json::value(false)) << json::serialize(probe);
    EXPECT_EQ(probe.at("reason"), json::value(c.reason)) << json::serialize(probe);
    EXPECT_FALSE(std::filesystem::exists(canary)) << "the canary lives only during the attempt";
  }
}

TEST_F(RealEngines, AStalledModelEndsAsTimeout) {
  QB_REQUIRE_REAL_ENGINES("claude", "codex");
  for (const auto& [api, engine] :
       {std::pair{"anthropic", "claude"}, std::pair{"openai", "codex"}}) {
    modelScript(
        {{"api", api},
         {"match", "Take your time"},
         {"turns", json::array{json::object{{"stall", true}, {"text", json::array{"Thinking"}}}}}});
  }
  start({"QUORBEL_ENGINE_STALL_MS=3000"});
  for (const std::string engine : {"claude", "codex"}) {
    SCOPED_TRACE(engine);
    const std::string chatId = panelSend("Take your time.", engine);
    const json::array items = settledChat(chatId);
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.back().at("kind"), json::value("error")) << json::serialize(items);
    EXPECT_EQ(items.back().at("code"), json::value("timeout")) << json::serialize(items);
  }
  // The engines were stopped: their stalled requests are closed from their side.
  auto [status, requests] =
      service_.get("/control/model/requests?answer=stall&closed=1&min=2&waitMs=20000");
  EXPECT_EQ(status, 200) << json::serialize(requests);
}

}  // namespace
}  // namespace qb
