// The stand-in desktop engine that the computer-control tests drive: its default desktop, its
// scripted misbehaviour and its record must work, or those tests prove nothing.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.hpp"

namespace qb {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
namespace fs = std::filesystem;

// QB_FAKES_DIR comes from the build; the engine run here is the one the other desktop tests use.
const std::string kEngine = std::string(QB_FAKES_DIR) + "/agent-desktop";

class StandInEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place, so home_ is a fresh absolute folder for each test.
    char tmpl[] = "/tmp/qb-fake-desktop-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
  }
  // Removes the sessions, the script and the call record together.
  void TearDown() override { fs::remove_all(home_); }

  // Writing to a temporary name and renaming keeps a running engine from reading a half-written
  // script.
  void script(std::string_view text) {
    const std::string tmp = home_ + "/script.json.tmp";
    std::ofstream(tmp) << text;
    fs::rename(tmp, home_ + "/script.json");
  }

  // The engine gets only these three variables: its home, a fixed session id and the script path;
  // it runs inside home_.
  base::SpawnSpec spec(std::vector<std::string> args) const {
    base::SpawnSpec s;
    s.path = kEngine;
    s.args = std::move(args);
    s.env = {"AGENT_DESKTOP_HOME=" + home_, "AGENT_DESKTOP_SESSION=ses-test",
             "AGENT_DESKTOP_FAKE_SCRIPT=" + home_ + "/script.json"};
    s.dir = home_;
    return s;
  }

  // Runs a one-shot command: (exit code, stdout).
  std::pair<int, std::string> oneShot(std::vector<std::string> args) const {
    // stdout is read until a read fails or returns 0 at end of output; the same 10s context also
    // limits the wait. Either failure gives -1 as the code.
    auto p = base::Process::spawn(spec(std::move(args)));
    EXPECT_TRUE(p) << p.error().text();
    if (!p) return {-1, ""};
    std::string out;
    char buf[4096];
    const Context ctx = Context::background().withTimeout(10s);
    for (;;) {
      auto n = p->read(buf, ctx);
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    auto st = p->wait(ctx);
    return {st ? st->code : -1, out};
  }

  // One JSON object per line of the engine's record; with no file yet the list is empty.
  std::vector<json::object> records() const {
    std::ifstream in(home_ + "/fake-calls.jsonl");
    std::vector<json::object> out;
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line).as_object());
    return out;
  }

  std::string home_;
};

// The app's side of one `mcp` process, talking line by line.
class Client {
 public:
  explicit Client(base::SpawnSpec s) {
    // Streamed stdin is what lets send and end write to and close the engine's input.
    s.stdinMode = base::StdinMode::kStream;
    auto p = base::Process::spawn(s);
    EXPECT_TRUE(p) << p.error().text();
    if (p) proc_.emplace(std::move(*p));
  }

  void send(const json::value& v) {
    ASSERT_TRUE(proc_->writeStdin(json::serialize(v) + "\n", ctx()));
  }
  // The next line; an empty object at the end of output.
  json::value line() {
    // The 32 MiB limit (32u << 20) leaves room for the 9,000,000-byte item in ScriptedAnswers. A
    // line that is not JSON comes back as a string value, so the tests can count noise.
    auto l = proc_->readLine(32u << 20, ctx());
    if (!l || l->kind != base::Line::kLine) return json::object{};
    json::error_code ec;
    json::value v = json::parse(l->text, ec);
    return ec ? json::value(l->text) : v;
  }
  // The initialize exchange must come first; the closing notification has no id, so no reply is
  // read.
  void greet() {
    send({{"jsonrpc", "2.0"},
          {"id", 0},
          {"method", "initialize"},
          {"params",
           {{"protocolVersion", "2025-06-18"},
            {"capabilities", json::object{}},
            {"clientInfo", {{"name", "quorbel-app"}, {"version", "1"}}}}}});
    EXPECT_EQ(line().at("result").at("serverInfo").at("name"), "agent-desktop");
    send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  }
  // Sends without reading, for tests that read the reply lines themselves.
  void request(int id, std::string_view tool, json::object args = {}) {
    send({{"jsonrpc", "2.0"},
          {"id", id},
          {"method", "tools/call"},
          {"params", {{"name", tool}, {"arguments", std::move(args)}}}});
  }
  // The whole reply to a tools/call.
  json::value call(int id, std::string_view tool, json::object args = {}) {
    request(id, tool, std::move(args));
    return line();
  }
  // The envelope of a tools/call result.
  json::object envelope(int id, std::string_view tool, json::object args = {}) {
    // A reply without "result", such as a JSON-RPC error, comes back wrapped as {"reply": ...}
    // rather than parsed.
    const json::value r = call(id, tool, std::move(args));
    const json::value* text = r.is_object() ? r.as_object().if_contains("result") : nullptr;
    if (!text) return {{"reply", r}};
    return json::parse(text->at("content").at(0).at("text").as_string()).as_object();
  }
  // Closing stdin ends the mcp loop; a failed wait gives a default ExitStatus.
  base::ExitStatus end() {
    proc_->closeStdin();
    return proc_->wait(ctx()).value_or(base::ExitStatus{});
  }

 private:
  // Each operation gets its own 10s limit.
  static Context ctx() { return Context::background().withTimeout(10s); }
  std::optional<base::Process> proc_;
};

TEST_F(StandInEngine, SessionsAndPermissions) {
  // The session id from the reply names the folder holding that session's file.
  auto [code, out] = oneShot({"session", "start", "--cursor", "--no-trace"});
  ASSERT_EQ(code, 0);
  const std::string id(json::parse(out).at("data").at("session_id").as_string());
  const std::string file = home_ + "/sessions/" + id + "/session.json";
  auto read = [&] {
    std::stringstream ss;
    ss << std::ifstream(file).rdbuf();
    return json::parse(ss.str());
  };
  EXPECT_EQ(read().at("id"), json::value(id));
  EXPECT_TRUE(read().at("ended_at").is_null());
  EXPECT_EQ(oneShot({"session", "end", "--session", id}).first, 0);
  EXPECT_TRUE(read().at("ended_at").is_string());
  // Ending an unknown session exits with 1.
  EXPECT_EQ(oneShot({"session", "end", "--session", "nope"}).first, 1);

  // A scripted list is played in order and its last answer repeats.
  script(R"({"permissions":[{"accessibility":"denied","screen_recording":null},{}],
             "sessionStart":{"ok":false}})");
  // Each permissions run takes the next scripted entry: "denied" shows as a state, null drops
  // screen_recording, and the empty entry gives both as granted and then repeats as the last one.
  const auto perms = [&] { return json::parse(oneShot({"permissions"}).second).at("data"); };
  EXPECT_EQ(perms(), json::parse(R"({"accessibility":{"state":"denied"}})"));
  const json::value granted = json::parse(
      R"({"accessibility":{"state":"granted"},"screen_recording":{"state":"granted"}})");
  EXPECT_EQ(perms(), granted);
  EXPECT_EQ(perms(), granted);
  // A scripted sessionStart with ok false makes session start exit with 1.
  auto [failCode, failOut] = oneShot({"session", "start", "--cursor", "--no-trace"});
  EXPECT_EQ(failCode, 1);
  EXPECT_EQ(json::parse(failOut).at("ok"), false);

  const auto recs = records();
  ASSERT_FALSE(recs.empty());
  // The first record is the first command run, tagged with AGENT_DESKTOP_SESSION.
  EXPECT_EQ(recs.front().at("argv"), json::parse(R"(["session","start","--cursor","--no-trace"])"));
  EXPECT_EQ(recs.front().at("session"), "ses-test");

  // The contract promises an absolute home; a relative one is refused loudly.
  auto s = spec({"permissions"});
  // env[0] is the home entry, as spec sets it; a relative home exits with 2.
  s.env[0] = "AGENT_DESKTOP_HOME=relative/home";
  auto p = base::Process::spawn(s);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->wait(Context::background().withTimeout(10s))->code, 2);
}

TEST_F(StandInEngine, DefaultDesktopAndRefsPerProcess) {
  Client c(spec({"mcp"}));
  // A tools/call before initialize is answered with error -32002.
  c.request(1, "desktop_list_apps");
  EXPECT_EQ(c.line().at("error").at("code"), -32002) << "tools/call before initialize";
  c.greet();
  const json::array apps = c.envelope(2, "desktop_list_apps").at("data").at("apps").as_array();
  EXPECT_EQ(apps.size(), 3u);
  // Asking for "GEDIT" in capitals still finds one window.
  const json::object wins = c.envelope(3, "desktop_list_windows", {{"app", "GEDIT"}});
  ASSERT_EQ(wins.at("data").at("windows").as_array().size(), 1u);
  EXPECT_EQ(wins.at("data").at("windows").at(0).at("bounds").at("width"), 800);

  const json::object snap = c.envelope(4, "desktop_snapshot", {{"app", "gedit"}});
  const std::string save(snap.at("data").at("tree").at("children").at(1).at("ref_id").as_string());
  // rfind from position 0 checks the prefix: refs have the form "@<snapshot_id>:e…".
  EXPECT_EQ(save.rfind("@" + std::string(snap.at("data").at("snapshot_id").as_string()) + ":e", 0),
            0u);
  EXPECT_EQ(c.envelope(5, "desktop_click", {{"ref_id", save}}).at("data").at("app"), "gedit");
  const json::object found =
      c.envelope(6, "desktop_find", {{"app", "gedit"}, {"states", json::array{"focused"}}});
  ASSERT_EQ(found.at("data").at("matches").as_array().size(), 1u);
  EXPECT_EQ(found.at("data").at("matches").at(0).at("role"), "text");

  // The screenshot's second content item is the PNG image.
  const json::value shot = c.call(7, "desktop_screenshot", {{"app", "Files"}});
  EXPECT_EQ(shot.at("result").at("content").at(1).at("mimeType"), "image/png");
  const json::value missing = c.call(8, "desktop_snapshot", {{"app", "Nope"}});
  // An unknown app gives a result with isError set, not a JSON-RPC error.
  EXPECT_EQ(missing.at("result").at("isError"), true);
  c.end();

  // A later engine does not know the earlier one's snapshots.
  Client later(spec({"mcp", "--headed"}));
  later.greet();
  // Refs belong to the process that made them, so a new engine reports STALE_REF.
  EXPECT_EQ(later.envelope(1, "desktop_click", {{"ref_id", save}}).at("error").at("code"),
            "STALE_REF");
  later.end();

  const auto recs = records();
  const auto click = std::find_if(recs.begin(), recs.end(), [](const json::object& r) {
    return r.contains("tool") && r.at("tool") == "desktop_click";
  });
  ASSERT_NE(click, recs.end());
  EXPECT_EQ(click->at("arguments").at("ref_id"), json::value(save));
  // The last record is the end of input of the headed engine.
  EXPECT_EQ(recs.back().at("kind"), "eof");
  EXPECT_EQ(recs.back().at("headed"), true);
}

// One scripted answer for desktop_click and the check run on the reply to it.
struct ScriptCase {
  const char* name;
  const char* answer;
  // Checks the reply to the scripted desktop_click.
  void (*check)(const json::value& reply);
};

// Throws if the reply has no result, which fails the test.
const json::object& result(const json::value& r) { return r.at("result").as_object(); }
json::object envelopeOf(const json::value& r) {
  return json::parse(result(r).at("content").at(0).at("text").as_string()).as_object();
}

// Each case writes a script holding only desktop_click's answer and starts a new engine, so every
// case starts fresh.
TEST_F(StandInEngine, ScriptedAnswers) {
  const ScriptCase cases[] = {
      {"engine error keeps the given details", R"({"error":{"code":"POLICY_DENIED",
          "details":{"effect":"focus_steal"}}})",
       [](const json::value& r) {
         EXPECT_EQ(result(r).at("isError"), true);
         const json::object e = envelopeOf(r);
         EXPECT_EQ(e.at("ok"), false);
         EXPECT_EQ(e.at("error").at("details").at("effect"), "focus_steal");
         EXPECT_EQ(e.at("disposition").at("delivery"), "not_delivered");
       }},
      {"error code shorthand", R"({"error":"PERM_DENIED"})",
       [](const json::value& r) {
         EXPECT_EQ(envelopeOf(r).at("error").at("code"), "PERM_DENIED");
       }},
      {"raw text", R"({"text":"not an envelope"})",
       [](const json::value& r) {
         EXPECT_EQ(result(r).at("content").at(0).at("text"), "not an envelope");
       }},
      {"rpc error", R"({"rpcError":{"code":-32000,"message":"boom"}})",
       [](const json::value& r) { EXPECT_EQ(r.at("error").at("message"), "boom"); }},
      {"huge item", R"({"hugeBytes":9000000})",
       [](const json::value& r) {
         EXPECT_EQ(result(r).at("content").at(1).at("text").as_string().size(), 9000000u);
       }},
      {"data with a fresh snapshot", R"({"data":{"snapshot_id":"{snap}","ref":"@{snap}:e9"}})",
       [](const json::value& r) {
         const json::object d = envelopeOf(r).at("data").as_object();
         EXPECT_EQ(d.at("ref").as_string(),
                   "@" + std::string(d.at("snapshot_id").as_string()) + ":e9");
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    script(std::string(R"({"tools":{"desktop_click":)") + tc.answer + "}}");
    Client c(spec({"mcp"}));
    c.greet();
    const json::object snap = c.envelope(1, "desktop_snapshot", {{"app", "gedit"}});
    // The click goes to the root of the tree from the snapshot.
    tc.check(c.call(2, "desktop_click", {{"ref_id", snap.at("data").at("tree").at("ref_id")}}));
    c.end();
  }
}

TEST_F(StandInEngine, ListsHeadedKeysAndScriptChanges) {
  // List entries play in order and the last one repeats; "*" answers tools with no entry of their
  // own, and an "@headed" key is used only by engines started with --headed.
  script(R"({"tools":{"desktop_press":[{"error":"ACTION_FAILED"},{}],
                      "desktop_press@headed":{"data":{"via":"headed"}},
                      "*":{"data":{"any":true}}}})");
  Client c(spec({"mcp"}));
  c.greet();
  EXPECT_EQ(c.envelope(1, "desktop_press", {{"app", "gedit"}}).at("ok"), false);
  EXPECT_EQ(c.envelope(2, "desktop_press", {{"app", "gedit"}}).at("ok"), true);
  EXPECT_EQ(c.envelope(3, "desktop_press", {{"app", "gedit"}}).at("ok"), true) << "last repeats";
  EXPECT_EQ(c.envelope(4, "desktop_close_app", {{"app", "gedit"}}).at("data").at("any"), true);
  {
    Client headed(spec({"mcp", "--headed"}));
    headed.greet();
    EXPECT_EQ(headed.envelope(1, "desktop_press", {{"app", "gedit"}}).at("data").at("via"),
              "headed");
    headed.end();
  }
  // A new script starts its lists again.
  script(R"({"tools":{"desktop_press":[{"error":"ACTION_FAILED"},{}]}})");
  EXPECT_EQ(c.envelope(5, "desktop_press", {{"app", "gedit"}}).at("ok"), false);
  c.end();
}

TEST_F(StandInEngine, MisbehaviourOnTheWire) {
  // garbageFirst and pingFirst put noise and a ping ahead of the focus answer; crash 7 makes the
  // engine exit with code 7 on desktop_clear.
  script(R"({"tools":{"desktop_focus":{"garbageFirst":true,"pingFirst":true},
                      "desktop_clear":{"crash":7}}})");
  Client c(spec({"mcp"}));
  c.greet();
  const json::object snap = c.envelope(1, "desktop_snapshot", {{"app", "gedit"}});
  const json::value ref = snap.at("data").at("tree").at("ref_id");
  c.request(2, "desktop_focus", {{"ref_id", ref}});
  // Noise a client must skip, then the engine's own requests, then the real answer.
  std::vector<json::value> skipped;
  json::value v;
  // Reads until the engine's ping request; an empty object means output ended, which fails the
  // test. Five lines are expected to be skipped.
  for (v = c.line();
       !(v.is_object() && v.as_object().contains("method") && v.at("method") == "ping");
       v = c.line()) {
    ASSERT_FALSE(v.is_object() && v.as_object().empty()) << "output ended";
    skipped.push_back(v);
  }
  EXPECT_EQ(skipped.size(), 5u);
  // The ping is answered with its own id, and only then does the engine go on.
  c.send({{"jsonrpc", "2.0"}, {"id", v.at("id")}, {"result", json::object{}}});
  const json::value roots = c.line();
  EXPECT_EQ(roots.at("method"), "roots/list");
  // roots/list goes to the app with id 2, the same number as the pending call.
  EXPECT_EQ(roots.at("id"), 2) << "the pending call's id, in the other direction";
  // An error answer to roots/list still lets the focus call succeed.
  c.send({{"jsonrpc", "2.0"}, {"id", 2}, {"error", {{"code", -32601}, {"message", "no"}}}});
  EXPECT_EQ(result(c.line()).at("isError"), false);

  c.request(3, "desktop_clear", {{"ref_id", ref}});
  // The crash sends no reply at all before the engine exits.
  EXPECT_TRUE(c.line().as_object().empty()) << "a crash answers nothing";
  EXPECT_EQ(c.end().code, 7);

  const auto recs = records();
  std::vector<std::string> replies;
  // Reply records name in "to" the request they answered, in order.
  for (const auto& r : recs)
    if (r.at("kind") == "reply") replies.emplace_back(r.at("to").as_string());
  EXPECT_EQ(replies, (std::vector<std::string>{"ping", "roots/list"}));
}

TEST_F(StandInEngine, StartAndInitializeFailures) {
  // With startFail the engine exits with 1 before anything is sent to it.
  script(R"({"startFail":"no display"})");
  Client dead(spec({"mcp"}));
  EXPECT_EQ(dead.end().code, 1);

  // initializeError makes the engine answer initialize with that error.
  script(R"({"initializeError":{"code":-32603,"message":"nope"}})");
  Client refused(spec({"mcp"}));
  refused.send(
      {{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}, {"params", json::object{}}});
  EXPECT_EQ(refused.line().at("error").at("message"), "nope");
  refused.end();
}

}  // namespace
}  // namespace qb
