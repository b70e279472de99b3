// Stand-in for `codex app-server` in the JSON-RPC client tests: one message per line on
// stdin/stdout. Usage: rpc-peer app-server <mode> <expected client version>
//   serve   answers initialize (checking clientInfo), model/list once `initialized` came,
//           echo (its params), fail (an error reply), hold (answered only after the next
//           request, so replies arrive out of order), exit (the peer ends); before every reply
//           it writes lines a client must skip: not JSON, an array, a reply to an unknown id, a
//           string id, a wrongly typed member, and a notification.
//   huge    as serve, and also a 9 MiB line before every reply
//   mute    reads and never answers
//   quit    ends at once after reading the first request

#include <boost/json.hpp>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

namespace json = boost::json;

namespace {

void put(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}
void reply(const json::value& id, json::value result) {
  put(json::serialize(json::object{{"id", id}, {"result", std::move(result)}}));
}
void error(const json::value& id, std::string_view message) {
  put(json::serialize(
      json::object{{"id", id}, {"error", {{"code", -32000}, {"message", message}}}}));
}
void noise(bool huge, const json::value& id) {
  put("not json at all");
  put("[1,2,3]");
  put(R"({"id":999999,"result":{"stray":true}})");
  put(R"({"id":"1","result":{}})");
  put(R"({"id":1,"method":7})");
  put(R"({"method":"thread/started","params":{"n":1}})");
  // Over the client's 8 MiB line limit, and naming the pending request: a client that took it
  // would answer the caller with it.
  if (huge)
    put(R"({"id":)" + json::serialize(id) + R"(,"result":")" + std::string(9u << 20, 'x') + "\"}");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::string(argv[1]) != "app-server") {
    std::fprintf(stderr, "usage: rpc-peer app-server <mode> <version>\n");
    return 2;
  }
  const std::string mode = argv[2], version = argv[3];
  bool greeted = false, initialized = false;
  std::optional<json::value> held;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (mode == "quit") return 0;
    if (mode == "mute") continue;
    json::error_code ec;
    json::value v = json::parse(line, ec);
    if (ec || !v.is_object()) return 3;  // the client must only send JSON objects
    const json::object& m = v.get_object();
    if (!m.contains("jsonrpc") || m.at("jsonrpc") != "2.0") return 4;
    std::string method(m.at("method").as_string());
    if (!m.contains("id")) {
      if (method == "initialized" && greeted && !m.contains("params")) initialized = true;
      continue;
    }
    const json::value id = m.at("id");
    const json::value* params = m.if_contains("params");
    noise(mode == "huge", id);
    if (method == "initialize") {
      const json::value* info = params ? params->as_object().if_contains("clientInfo") : nullptr;
      if (!info || info->as_object().at("name") != "quorbel-app" ||
          info->as_object().at("version") != json::value(version)) {
        error(id, "bad clientInfo");
        continue;
      }
      greeted = true;
      reply(id, json::object{{"userAgent", "rpc-peer/1"}});
    } else if (method == "model/list") {
      if (!initialized) {
        error(id, "not initialized");
        continue;
      }
      if (!params || !params->is_object() || !params->as_object().empty()) {
        error(id, "model/list takes an empty object");
        continue;
      }
      reply(id, json::parse(R"({"data":[
        {"id":"gpt-5.5","model":"gpt-5.5","displayName":"GPT-5.5","isDefault":true,"hidden":false,"extra":[1]},
        {"id":"","model":"gpt-5.5-mini","displayName":"GPT-5.5 mini","isDefault":false,"hidden":false},
        {"id":"secret","model":"secret","displayName":"Secret","hidden":true}],"nextCursor":null})"));
    } else if (method == "echo") {
      reply(id, params ? *params : json::value());
    } else if (method == "fail") {
      error(id, "boom");
    } else if (method == "hold") {
      held = id;
    } else if (method == "exit") {
      return 0;
    } else {
      error(id, "unknown method " + method);
    }
    if (held && method != "hold") {
      reply(*held, "held");
      held.reset();
    }
  }
  return 0;
}
