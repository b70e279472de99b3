// JSON-RPC lines from `codex app-server`.

#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/check/app_server.hpp"
#include "check.hpp"

// Every rejected line carries the "JSON-RPC: " prefix. Each accepted line is parsed again on its
// own, and every decoded member is checked against that object.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto m = qb::agent::parseRpcLine(line);
  if (!m) {
    FUZZ_CHECK(m.error().text().starts_with("JSON-RPC: "));
    return 0;
  }
  // Whatever was accepted is a JSON object whose members say the same as the message.
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(line, ec);
  FUZZ_CHECK(!ec && v.is_object());
  const auto& o = v.get_object();
  const auto* method = o.if_contains("method");
  FUZZ_CHECK(m->method.empty() ||
             (method && method->is_string() && m->method == method->get_string()));
  // A null params counts as absent, while a result is kept even when null, so the two checks
  // differ.
  FUZZ_CHECK(m->params.has_value() == (o.contains("params") && !o.at("params").is_null()));
  FUZZ_CHECK(m->result.has_value() == o.contains("result"));
  // Decoded values must equal the parsed members themselves, not just match them in presence.
  if (m->params) FUZZ_CHECK(*m->params == o.at("params"));
  if (m->result) FUZZ_CHECK(*m->result == o.at("result"));
  return 0;
}
