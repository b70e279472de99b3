// Fake `codex` for tests (scenario format: fake_engine.cpp). Built-in answers besides
// `--version`:
//   login status       "Logged in using ChatGPT" (exit 0) or "Not logged in" (exit 1)
//   login, logout, update   exit 0
//   mcp add <name> --url <url> --bearer-token-env-var <var>
//                      appends [mcp_servers.<name>] to $CODEX_HOME/config.toml (exit 2 without
//                      CODEX_HOME)
//   app-server         JSON-RPC 2.0, one message per line: `initialize` (params.clientInfo.name
//                      must be "quorbel-app"), the `initialized` notification, `model/list`
//                      answering {"data": <scenario models>, "nextCursor": null}; other methods
//                      get error -32601. Ends at the end of its input.

#include <fcntl.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>

#include "fake_engine.hpp"

namespace json = boost::json;

namespace {

// Model list that `model/list` returns when the scenario has no "models" member; exactly one entry
// is marked isDefault.
json::array defaultModels() {
  return json::array{
      json::object{{"id", "gpt-5.5-codex"},
                   {"model", "gpt-5.5-codex"},
                   {"displayName", "GPT-5.5 Codex"},
                   {"isDefault", true},
                   {"hidden", false}},
      json::object{{"id", "gpt-5.5-mini"},
                   {"model", "gpt-5.5-mini"},
                   {"displayName", "GPT-5.5 Mini"},
                   {"isDefault", false},
                   {"hidden", false}},
  };
}

// Sets "jsonrpc" and the caller's id on the body, overwriting any such keys, and writes it to
// stdout as one serialized line.
void reply(const json::value& id, json::object body) {
  body["jsonrpc"] = "2.0";
  body["id"] = id;
  fake::put(1, json::serialize(body) + "\n");
}

// Runs until readLine reports end of input, then returns 0. Lines that fail to parse or are not
// objects get no answer. `model/list` is served only after a successful initialize; before that it
// falls to the -32601 branch.
int appServer(const json::object& scenario) {
  std::string line;
  bool initialized = false;
  while (fake::readLine(line)) {
    boost::system::error_code ec;
    // The error_code overload keeps a malformed line from throwing, so the loop just skips it.
    json::value v = json::parse(line, ec);
    if (ec || !v.is_object()) continue;
    const auto& m = v.as_object();
    const auto* id = m.if_contains("id");
    // A message with an id but no method gets an empty method, so it is answered "unknown method "
    // with nothing after it.
    const std::string method = m.contains("method") ? std::string(m.at("method").as_string()) : "";
    if (!id) continue;  // notifications (initialized) need no answer
    if (method == "initialize") {
      const json::value* params = m.if_contains("params");
      const json::value* info =
          params && params->is_object() ? params->as_object().if_contains("clientInfo") : nullptr;
      const json::value* name =
          info && info->is_object() ? info->as_object().if_contains("name") : nullptr;
      // Each step of the chain is null when its member is missing or has the wrong type, so any
      // gap yields -32602.
      const bool ok = name && name->is_string() && name->as_string() == "quorbel-app";
      // A rejected initialize leaves `initialized` false, so later model/list calls get -32601
      // until a good initialize arrives.
      if (!ok) {
        reply(*id, {{"error", json::object{{"code", -32602},
                                           {"message", "clientInfo.name must be quorbel-app"}}}});
        continue;
      }
      initialized = true;
      reply(*id, {{"result", json::object{{"userAgent", "fake-codex/0"}}}});
    } else if (method == "model/list" && initialized) {
      // The scenario's "models" value is passed through unchanged, whatever its JSON type.
      json::value data =
          scenario.contains("models") ? scenario.at("models") : json::value(defaultModels());
      reply(*id, {{"result", json::object{{"data", data}, {"nextCursor", nullptr}}}});
    } else {
      reply(*id,
            {{"error", json::object{{"code", -32601}, {"message", "unknown method " + method}}}});
    }
  }
  return 0;
}

int mcpAdd(const std::vector<std::string>& args) {
  // Requires exactly seven arguments, e.g. mcp add srv --url U --bearer-token-env-var TOKEN. Any
  // other shape returns -1, which run turns into exit 97 with "unexpected arguments".
  if (args.size() != 7 || args[3] != "--url" || args[5] != "--bearer-token-env-var") return -1;
  const char* home = std::getenv("CODEX_HOME");
  if (!home || !*home) {
    fake::put(2, "fake codex: CODEX_HOME not set\n");
    return 2;
  }
  const std::string path = std::string(home) + "/config.toml";
  // Append mode makes repeated adds accumulate sections in one file; the file is created with mode
  // 0600 if absent.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return 3;
  fake::put(fd, "[mcp_servers." + args[2] + "]\nurl = \"" + args[4] +
                    "\"\nbearer_token_env_var = \"" + args[6] + "\"\n");
  ::close(fd);
  fake::put(1, "Added global MCP server '" + args[2] + "'.\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  fake::Engine e;
  e.name = "codex";
  e.defaultVersion = "0.50.0";
  e.builtin = [](const std::vector<std::string>& args, const json::object& scenario) {
    using V = std::vector<std::string>;
    if (args == V{"login", "status"}) {
      const bool in = fake::loggedIn(scenario);
      // Signed-out text goes to stderr (fd 2), signed-in text to stdout.
      fake::put(in ? 1 : 2, in ? "Logged in using ChatGPT\n" : "Not logged in\n");
      return in ? 0 : 1;
    }
    if (args == V{"login"} || args == V{"logout"} || args == V{"update"}) return 0;
    // A malformed `mcp add` still comes back as -1 from mcpAdd and falls through to the
    // unexpected-arguments error.
    if (args.size() >= 2 && args[0] == "mcp" && args[1] == "add") return mcpAdd(args);
    if (args == V{"app-server"}) return appServer(scenario);
    return -1;
  };
  return fake::run(e, argc, argv);
}
