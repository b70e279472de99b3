// A small stand-in for the desktop control engine, for the transport tests: the faults a real
// engine seldom shows on demand.
//
//   engine-peer mcp [--headed]     serves MCP on stdin/stdout; ENGINE_PEER_MODE picks how (or,
//                                  as "@<file>", the file's first line does):
//     serve (default)  answers initialize (checking what the client sends), then tools/call:
//                      echo (the arguments and the session back), fail (an error reply with a
//                      long message), garbage (a result that is no tool answer), slow (never
//                      answered), crash (exits at once), close (closes stdout, stays alive),
//                      ping (asks the client `ping` id 7 and `roots/list`, then answers with the
//                      client's two replies), noise (lines a client must skip, then the answer),
//                      big (a 9 MiB answer), huge (a line over 96 MiB naming the call, then a
//                      small answer)
//     stderr-exit      writes two lines to stderr and exits before answering
//     init-error       answers initialize with an error
//     mute             reads and never answers
//   engine-peer session start ...  prints ENGINE_PEER_SESSION as the new id (default "s1"; "fail"
//                      exits 1; "garbage" prints no JSON) and writes its session.json under
//                      AGENT_DESKTOP_HOME
//   engine-peer session end --session <id>  marks that session.json ended
//   anything else     exits 0
// Every start appends {"args":[...],"session":<AGENT_DESKTOP_SESSION>,"cwd":...} to the file
// ENGINE_PEER_LOG when it is set.

#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void put(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void reply(const json::value& id, json::value result) {
  put(json::serialize(json::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}));
}

json::object text(const std::string& t) { return {{"type", "text"}, {"text", t}}; }

void logStart(const std::vector<std::string>& args) {
  const std::string path = env("ENGINE_PEER_LOG");
  if (path.empty()) return;
  json::array a;
  for (const auto& s : args) a.emplace_back(s);
  std::error_code ec;
  const json::object rec{{"args", a},
                         {"session", env("AGENT_DESKTOP_SESSION")},
                         {"cwd", fs::current_path(ec).string()}};
  std::ofstream(path, std::ios::app) << json::serialize(rec) << "\n";
}

void writeSession(const std::string& id, bool ended) {
  const std::string home = env("AGENT_DESKTOP_HOME");
  if (home.empty()) return;
  const fs::path dir = fs::path(home) / "sessions" / id;
  fs::create_directories(dir);
  json::object rec{{"id", id}, {"ended_at", nullptr}};
  if (ended) rec["ended_at"] = "2026-01-01T00:00:00Z";
  std::ofstream(dir / "session.json") << json::serialize(rec);
}

int session(const std::vector<std::string>& args) {
  if (args.size() >= 2 && args[1] == "start") {
    std::string id = env("ENGINE_PEER_SESSION");
    if (id.empty()) id = "s1";
    if (id == "fail") return 1;
    if (id == "garbage") {
      put("session started");
      return 0;
    }
    writeSession(id, false);
    put(json::serialize(json::object{{"ok", true}, {"data", {{"session_id", id}}}}));
    return 0;
  }
  if (args.size() >= 4 && args[1] == "end") writeSession(args[3], true);
  return 0;
}

// The tools/call answer, or nullopt when it is answered later (or never).
struct Pending {
  json::value id;
  std::optional<json::value> pingReply, rootsReply;
};

int serve(const std::string& mode, bool headed) {
  if (mode == "stderr-exit") {
    std::fputs("starting up\nwhy it failed: 화면을 찾지 못함\n\n", stderr);
    return 1;
  }
  std::optional<Pending> asking;  // a ping call waiting for the client's replies
  std::string line;
  while (std::getline(std::cin, line)) {
    if (mode == "mute") continue;
    json::error_code ec;
    json::value v = json::parse(line, ec);
    if (ec || !v.is_object()) return 3;  // the client must only send JSON objects
    const json::object& m = v.get_object();
    if (m.if_contains("jsonrpc") == nullptr || m.at("jsonrpc") != "2.0") return 4;
    const json::value* idp = m.if_contains("id");
    if (!m.contains("method")) {  // a reply to one of our requests
      if (asking && idp) {
        if (*idp == json::value(7)) asking->pingReply = v;
        if (*idp == json::value("q")) asking->rootsReply = v;
        if (asking->pingReply && asking->rootsReply) {
          reply(asking->id, {{"content",
                              {text(json::serialize(*asking->pingReply)),
                               text(json::serialize(*asking->rootsReply))}}});
          asking.reset();
        }
      }
      continue;
    }
    const std::string method(m.at("method").as_string());
    if (!idp) continue;  // notifications/initialized and the like
    const json::value id = *idp;
    const json::object params = m.contains("params") ? m.at("params").as_object() : json::object();
    if (method == "initialize") {
      if (mode == "init-error") {
        put(json::serialize(
            json::object{{"jsonrpc", "2.0"},
                         {"id", id},
                         {"error", {{"code", -32602}, {"message", "bad version"}}}}));
        continue;
      }
      const json::object want{{"protocolVersion", "2025-06-18"},
                              {"capabilities", json::object()},
                              {"clientInfo", {{"name", "quorbel-app"}, {"version", "1"}}}};
      if (params != want) return 5;
      reply(id, {{"protocolVersion", "2025-06-18"}, {"capabilities", {{"tools", json::object()}}}});
      continue;
    }
    if (method != "tools/call") {
      put(json::serialize(json::object{
          {"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32601}, {"message", "no"}}}}));
      continue;
    }
    const std::string tool(params.at("name").as_string());
    const json::value args = params.contains("arguments") ? params.at("arguments") : json::value();
    if (tool == "echo") {
      const json::object seen{
          {"args", args}, {"session", env("AGENT_DESKTOP_SESSION")}, {"headed", headed}};
      reply(id, {{"content",
                  {text(json::serialize(seen)),
                   {{"type", "image"}, {"data", "aGk="}, {"mimeType", "image/png"}}}},
                 {"isError", false}});
    } else if (tool == "fail") {
      put(json::serialize(json::object{
          {"jsonrpc", "2.0"},
          {"id", id},
          {"error", {{"code", -32000}, {"message", "고장 " + std::string(300, 'x')}}}}));
    } else if (tool == "garbage") {
      reply(id, {{"content", "not a list"}});
    } else if (tool == "crash") {
      std::_Exit(9);
    } else if (tool == "close") {
      std::fclose(stdout);
    } else if (tool == "ping") {
      asking = Pending{id, std::nullopt, std::nullopt};
      put(R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info"}})");
      put(R"({"jsonrpc":"2.0","id":7,"method":"ping"})");
      put(R"({"jsonrpc":"2.0","id":"q","method":"roots/list","params":{}})");
    } else if (tool == "noise") {
      const std::string sid = json::serialize(id);
      put("not json at all");
      put("[1,2,3]");
      put(R"({"jsonrpc":"2.0","id":999999,"result":{"content":[]}})");
      put(R"({"jsonrpc":"2.0","id":")" + sid +
          R"(","result":{"content":[{"type":"text","text":"string id"}]}})");
      put(R"({"jsonrpc":"2.0","id":)" + sid +
          R"(.5,"result":{"content":[{"type":"text","text":"fraction"}]}})");
      put(R"({"jsonrpc":"2.0","id":)" + sid + R"(,"method":7})");
      put(R"({"jsonrpc":"2.0","id":)" + sid + R"(,"error":"not an object"})");
      put(R"({"jsonrpc":"2.0","method":"notifications/progress"})");
      put(R"(  {"jsonrpc":"2.0","id": )" + sid +
          R"( ,"result":{"content":[{"type":"text","text":"real"}]}}  )");
    } else if (tool == "big") {
      reply(id, {{"content", {text(std::string(9u << 20, 'b'))}}});
    } else if (tool == "huge") {
      const std::string sid = json::serialize(id);
      put(R"({"jsonrpc":"2.0","id":)" + sid + R"(,"result":{"content":[{"type":"text","text":")" +
          std::string((96u << 20) + 16, 'h') + "\"}]}}");
      reply(id, {{"content", {text("after the huge line")}}});
    }
    // slow: never answered
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  logStart(args);
  if (args.empty()) return 0;
  if (args[0] == "mcp") {
    std::string mode = env("ENGINE_PEER_MODE");
    if (mode.starts_with("@")) std::getline(std::ifstream(mode.substr(1)), mode);
    return serve(mode.empty() ? "serve" : mode, args.size() > 1 && args[1] == "--headed");
  }
  if (args[0] == "session") return session(args);
  return 0;
}
