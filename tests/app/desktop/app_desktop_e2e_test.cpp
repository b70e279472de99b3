// Computer control through the whole app: refusals and answers as the service receives them,
// hostile calls that must not cost the link, engine crashes and hangs, stale engine sessions.

#include "app/desktop/app_desktop_e2e.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace qb {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Keys = std::vector<std::string>;

const Keys kRefusalKeys = {"t", "id", "ok", "error", "message"};
const Keys kBareRefusalKeys = {"t", "id", "ok", "error"};

// The snapshot id a `desktop_snapshot` answer handed out.
std::string snapshotId(const json::value& result) {
  const json::value env = json::parse(result.at("content").at(0).at("text").as_string());
  return std::string(env.at("data").at("snapshot_id").as_string());
}

class DesktopEndToEnd : public test::DesktopWithService {
 protected:
  void expectRefusal(const json::value& got, const std::string& code, const char* message,
                     const std::string& what) {
    ASSERT_TRUE(got.is_object()) << what << ": no answer";
    EXPECT_EQ(got.at("ok"), json::value(false)) << what << " " << json::serialize(got);
    EXPECT_EQ(got.at("error"), json::value(code)) << what << " " << json::serialize(got);
    if (message) {
      EXPECT_EQ(got.at("message"), json::value(message)) << what;
    } else {
      EXPECT_FALSE(got.as_object().contains("message")) << what << " " << json::serialize(got);
    }
  }

  // Only one connection was ever made, and it is still open and ready.
  void expectStillConnected() {
    auto [status, apps] = service_.get("/control/apps?state=open&ready=1");
    ASSERT_EQ(status, 200);
    ASSERT_EQ(apps.at("apps").as_array().size(), 1u) << json::serialize(apps);
    EXPECT_EQ(apps.at("apps").at(0).at("id"), json::value(conn_));
    auto [s2, hellos] = service_.get("/control/received?t=hello");
    EXPECT_EQ(hellos.at("messages").as_array().size(), 1u);
  }

  void expectNoTokenInLogs() {
    const std::string t = token();
    ASSERT_GT(t.size(), 8u);
    for (const char* log : {"/update.log", "/desktop-calls.log"})
      EXPECT_EQ(read(std::string(kAppDir) + log).find(t), std::string::npos) << log;
  }
};

TEST_F(DesktopEndToEnd, RefusalsAndAnswersReachTheServiceInTheirWireForm) {
  allowBeforeStart();
  const json::value terminalOnly = json::parse(R"({"tools":{"desktop_list_windows":{"data":{
      "windows":[{"id":"w-9","title":"user@host: ~","app_name":"gnome-terminal","pid":4102}]}}}})");
  script(json::object());
  startDesktopApp();

  struct Case {
    const char* name;
    const char* tool;
    const char* args;
    const char* code;
    const char* message;
    json::value script;
  };
  const Case cases[] = {
      {"a tool off the list",
       "desktop_shell",
       "{}",
       "tool_denied",
       "this tool is not on the allowed list",
       {}},
      {"a forbidden argument",
       "desktop_list_apps",
       R"({"env":{}})",
       "tool_denied",
       "argument not allowed: env",
       {}},
      {"a snapshot without app",
       "desktop_snapshot",
       "{}",
       "app_required",
       "desktop_snapshot needs the target app (app)",
       {}},
      {"a blocked app",
       "desktop_snapshot",
       R"({"app":"System Settings"})",
       "blocked_app",
       "this app is blocked",
       {}},
      {"a terminal app while terminal commands are off",
       "desktop_launch",
       R"({"app":"gnome-terminal"})",
       "blocked_app",
       "this app is blocked",
       {}},
      {"a ref no engine handed out",
       "desktop_click",
       R"({"ref_id":"@s999-1:e3"})",
       "unknown_ref",
       "this ref is not from a snapshot this app made. Start again with desktop_snapshot",
       {}},
      {"a window id no list gave",
       "desktop_snapshot",
       R"({"app":"gedit","window_id":"w-1"})",
       "unknown_ref",
       "unknown window id. Use only ids from desktop_list_windows",
       {}},
      {"a list of terminal windows only", "desktop_list_windows", R"({"app":"gedit"})",
       "blocked_app", "this app is blocked", terminalOnly},
  };
  int n = 0;
  for (const Case& c : cases) {
    script(c.script.is_null() ? json::value(json::object()) : c.script);
    const std::string id = "r" + std::to_string(n++);
    expectRefusal(desktopCall(id, c.tool, json::parse(c.args)), c.code, c.message, c.name);
    EXPECT_EQ(rawKeys("desktop_result", id), kRefusalKeys) << c.name;
  }
  script(json::object());

  // Answers that went through: plain, and an input action that says how it was delivered.
  const json::value apps = desktopCall("ok1", "desktop_list_apps", json::object());
  ASSERT_TRUE(apps.is_object());
  EXPECT_EQ(apps.at("ok"), json::value(true)) << json::serialize(apps);
  EXPECT_EQ(rawKeys("desktop_result", "ok1"), (Keys{"t", "id", "ok", "content"}));

  const json::value snap = desktopCall("ok2", "desktop_snapshot", {{"app", "gedit"}});
  ASSERT_TRUE(snap.is_object());
  ASSERT_EQ(snap.at("ok"), json::value(true)) << json::serialize(snap);
  const json::value click =
      desktopCall("ok3", "desktop_click", {{"ref_id", "@" + snapshotId(snap) + ":e3"}});
  ASSERT_TRUE(click.is_object());
  EXPECT_EQ(click.at("ok"), json::value(true)) << json::serialize(click);
  EXPECT_EQ(click.at("via"), json::value("background"));
  EXPECT_EQ(rawKeys("desktop_result", "ok3"), (Keys{"t", "id", "ok", "content", "via"}));

  // A wait over the limit goes to the engine at the limit.
  const json::value waited = desktopCall("w1", "desktop_wait", {{"timeout", 90000}});
  EXPECT_EQ(waited.at("ok"), json::value(true)) << json::serialize(waited);
  const auto waits = toolCalls("desktop_wait");
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0].at("arguments").at("timeout").to_number<double>(), 45000.0)
      << json::serialize(waits[0]);

  // Eight calls admitted at once: one holds the engine, seven wait their turn; the ninth is
  // turned away at once.
  desktopCall("hold", "desktop_wait", {{"ms", 4000}}, 0);
  ASSERT_TRUE(test::eventually([&] { return toolCalls("desktop_wait").size() == 2; }, 10s));
  for (int i = 0; i < 8; ++i) desktopCall("q" + std::to_string(i), "desktop_list_apps", {}, 0);
  auto [status, got] = service_.get(
      "/control/results?t=desktop_result&min=" + std::to_string(n + 4 + 9) + "&waitMs=30000");
  ASSERT_EQ(status, 200) << json::serialize(got);
  std::vector<std::string> busy;
  for (const auto& r : got.at("results").as_array()) {
    const std::string id(r.at("id").as_string());
    if (!id.starts_with("q") && id != "hold") continue;
    if (r.at("result").at("ok") == json::value(true)) continue;
    busy.push_back(id);
    expectRefusal(r.at("result"), "busy", nullptr, id);
    EXPECT_EQ(rawKeys("desktop_result", id), kBareRefusalKeys);
  }
  EXPECT_EQ(busy.size(), 1u) << json::serialize(got);

  expectStillConnected();
  expectNoTokenInLogs();
  expectNoFaults();
}

TEST_F(DesktopEndToEnd, WithoutConsentOrEngineCallsAreRefusedBare) {
  script(json::object());
  startDesktopApp();
  expectRefusal(desktopCall("c1", "desktop_list_apps", json::object()), "not_allowed", nullptr,
                "before consent");
  EXPECT_EQ(rawKeys("desktop_result", "c1"), kBareRefusalKeys);
  proc_->kill();
  ASSERT_TRUE(proc_->wait(Context::background().withTimeout(10s)));

  // The same build without an engine for this computer.
  allowBeforeStart();
  startDesktopApp(false);
  expectRefusal(desktopCall("c2", "desktop_list_apps", json::object()), "engine_missing", nullptr,
                "no engine");
  EXPECT_EQ(rawKeys("desktop_result", "c2"), kBareRefusalKeys);
  expectNoFaults();
}

// Frames the control API's JSON cannot express go out byte for byte.
TEST_F(DesktopEndToEnd, HostileCallsAreAnsweredAndTheLinkStays) {
  allowBeforeStart();
  script(json::object());
  startDesktopApp();
  const std::string mb(1 << 20, 'x');
  const std::string badRef = "ref_id must be a ref from desktop_snapshot (@<id>:eN)";
  struct Case {
    const char* name;
    std::string id;
    std::string tool;
    std::string args;  // raw JSON
    const char* code;  // "" for an answer that went through
    std::string message;
  };
  const std::vector<Case> cases = {
      {"arguments as a list", "h1", "desktop_list_apps", "[1]", "tool_denied",
       "arguments must be a JSON object"},
      {"arguments as a string", "h2", "desktop_list_apps", R"("{}")", "tool_denied",
       "arguments must be a JSON object"},
      {"arguments as a number", "h3", "desktop_list_apps", "7", "tool_denied",
       "arguments must be a JSON object"},
      {"a negative number", "h4", "desktop_list_apps", R"({"timeout_ms":-1})", "tool_denied",
       "timeout_ms must be a number of 0 or more"},
      {"a huge number", "h5", "desktop_list_apps", R"({"timeout_ms":1e300})", "", ""},
      {"a huge integer", "h6", "desktop_list_apps",
       R"({"timeout_ms":123456789012345678901234567890})", "", ""},
      {"a number as a string", "h7", "desktop_list_apps", R"({"timeout_ms":"5"})", "tool_denied",
       "timeout_ms must be a number of 0 or more"},
      {"a 1 MB app", "h8", "desktop_list_windows", R"({"app":")" + mb + R"("})", "tool_denied",
       "app takes an app name or bundle ID only (no path or URL)"},
      {"a 1 MB ref", "h9", "desktop_click", R"({"ref_id":")" + mb + R"("})", "unknown_ref", badRef},
      {"a 1 MB tool name", "h10", mb, "{}", "tool_denied", "this tool is not on the allowed list"},
      // Stands for U+FFFD on the way in; the engine then finds no such app.
      {"a lone surrogate in the app", "h11", "desktop_snapshot", R"({"app":"ge\ud800dit"})", "",
       ""},
      {"a lone surrogate in the tool", "h12", "desktop_\\udc00list_apps", "{}", "tool_denied",
       "this tool is not on the allowed list"},
      {"a ref of another engine", "h13", "desktop_click", R"({"ref_id":"@s1-1:e3"})", "unknown_ref",
       "this ref is not from a snapshot this app made. Start again with desktop_snapshot"},
      {"a ref that is a number", "h14", "desktop_click", R"({"ref_id":3})", "unknown_ref",
       "ref_id must be a ref from desktop_snapshot"},
      {"an id in many scripts", "\xea\xb0\x80-\xf0\x9f\x99\x82-\\u0000", "desktop_shell", "{}",
       "tool_denied", "this tool is not on the allowed list"},
      {"a long id", std::string(300, 'i'), "desktop_shell", "{}", "tool_denied",
       "this tool is not on the allowed list"},
  };
  for (const Case& c : cases) {
    const std::string raw = R"({"t":"desktop_call","id":")" + c.id + R"(","tool":")" + c.tool +
                            R"(","args":)" + c.args + "}";
    auto [sent, body] =
        service_.control("/control/send", json::object{{"conn", conn_}, {"raw", raw}});
    ASSERT_EQ(sent, 200) << c.name;
    // The id as the service decodes it.
    const std::string id(json::parse(R"(")" + c.id + R"(")").as_string());
    auto [status, got] =
        service_.get("/control/results?t=desktop_result&min=1&waitMs=20000&id=" + [&] {
          std::string q;
          for (unsigned char ch : id) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", ch);
            q += hex;
          }
          return q;
        }());
    ASSERT_EQ(status, 200) << c.name << " " << json::serialize(got);
    ASSERT_FALSE(got.at("results").as_array().empty()) << c.name;
    const json::value& r = got.at("results").at(0).at("result");
    if (*c.code == '\0') {
      EXPECT_EQ(r.at("ok"), json::value(true)) << c.name << " " << json::serialize(r);
    } else {
      expectRefusal(r, c.code, c.message.c_str(), c.name);
    }
  }

  // The engine's own failure, passed on as content.
  EXPECT_EQ(rawKeys("desktop_result", "h11"), (Keys{"t", "id", "ok", "content", "isError"}));

  // Calls the app cannot answer, for want of an id it could answer to, are dropped quietly.
  for (const char* raw :
       {R"({"t":"desktop_call","id":12,"tool":"desktop_list_apps","args":{}})",
        R"({"t":"desktop_call","id":"","tool":"desktop_list_apps","args":{}})",
        R"({"t":"desktop_call","tool":"desktop_list_apps"})", R"({"t":"desktop_call"})"}) {
    auto [sent, body] =
        service_.control("/control/send", json::object{{"conn", conn_}, {"raw", raw}});
    ASSERT_EQ(sent, 200) << raw;
  }
  // Answered after everything above: the link and the app's reader are still there.
  expectRefusal(desktopCall("last", "desktop_shell", json::object()), "tool_denied",
                "this tool is not on the allowed list", "after the hostile calls");
  auto [status, all] = service_.get("/control/results?t=desktop_result");
  EXPECT_EQ(all.at("results").as_array().size(), cases.size() + 1) << json::serialize(all);
  expectStillConnected();
}

TEST_F(DesktopEndToEnd, CrashesHangsAndStaleSessions) {
  allowBeforeStart();
  write(std::string(kAppDir) + "/engine-state/sessions/ses-old/session.json",
        R"({"id":"ses-old","started_at":"2024-01-01T00:00:00Z","ended_at":null})");
  script(json::object());
  startDesktopApp(true, {"QUORBEL_DESKTOP_CALL_TIMEOUT_MS=2500"});

  // A session left open by an earlier run is ended when the app starts.
  ASSERT_TRUE(test::eventually(
      [&] {
        boost::system::error_code ec;
        const json::value s = json::parse(
            read(std::string(kAppDir) + "/engine-state/sessions/ses-old/session.json"), ec);
        return !ec && s.is_object() && !s.at("ended_at").is_null();
      },
      10s));

  const auto startPids = [&] {
    std::vector<std::int64_t> pids;
    for (const auto& r : engineRecord())
      if (r.at("kind") == json::value("start"))
        pids.push_back(r.at("pid").to_number<std::int64_t>());
    return pids;
  };

  const json::value snap = desktopCall("s1", "desktop_snapshot", {{"app", "gedit"}});
  ASSERT_EQ(snap.at("ok"), json::value(true)) << json::serialize(snap);
  const std::string oldRef = "@" + snapshotId(snap) + ":e3";

  script(json::parse(R"({"tools":{"desktop_list_apps":{"crash":true}}})"));
  expectRefusal(desktopCall("crash", "desktop_list_apps", json::object()), "engine_failed",
                "the engine stopped and is restarting. Start again with desktop_snapshot",
                "engine crash");
  script(json::object());
  const json::value after = desktopCall("after", "desktop_list_apps", json::object());
  EXPECT_EQ(after.at("ok"), json::value(true)) << json::serialize(after);
  auto pids = startPids();
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_NE(pids[0], pids[1]);
  expectRefusal(desktopCall("old", "desktop_click", {{"ref_id", oldRef}}), "unknown_ref",
                "this ref is not from a snapshot this app made. Start again with desktop_snapshot",
                "a ref from before the restart");

  // An engine that never answers is given up at the call's limit and replaced.
  script(json::parse(R"({"tools":{"desktop_list_apps":{"delayMs":30000}}})"));
  const auto t0 = std::chrono::steady_clock::now();
  expectRefusal(
      desktopCall("hang", "desktop_list_apps", json::object()), "timeout",
      "the engine did not finish in time and is restarting. Start again with desktop_snapshot",
      "a silent engine");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  script(json::object());
  EXPECT_EQ(desktopCall("again", "desktop_list_apps", json::object()).at("ok"), json::value(true));
  pids = startPids();
  ASSERT_EQ(pids.size(), 3u);
  EXPECT_EQ(std::set<std::int64_t>(pids.begin(), pids.end()).size(), 3u);

  expectStillConnected();
  expectNoTokenInLogs();
  expectNoFaults();
}

}  // namespace
}  // namespace qb
