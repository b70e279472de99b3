// What the desktop engine prints: its MCP lines, its `session start` answer and the session
// files it leaves. The first byte picks which.

#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "desktop/engine/cli.hpp"
#include "desktop/engine/mcp.hpp"

namespace {

void engineLine(std::string_view line) {
  auto in = qb::desktop::decodeEngineLine(line);
  if (!in) return;
  // Whatever was accepted is a JSON object whose members say the same as the record.
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(line, ec);
  FUZZ_CHECK(!ec && v.is_object());
  const auto& o = v.get_object();
  if (in->id) {
    // Compared as written: a number such as -0e444444 reads as NaN, which equals nothing.
    FUZZ_CHECK(boost::json::serialize(*in->id) == boost::json::serialize(o.at("id")) &&
               !in->id->is_null());
    if (auto id = qb::desktop::replyId(*in->id))
      FUZZ_CHECK(in->id->to_number<std::int64_t>() == *id);
  }
  if (!in->method.empty()) FUZZ_CHECK(o.at("method").as_string() == in->method);
}

void sessionStart(std::string_view text) {
  auto id = qb::desktop::decodeSessionStart(text);
  if (id) FUZZ_CHECK(qb::desktop::validSessionId(*id));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      engineLine(text);
      break;
    case 1:
      sessionStart(text);
      break;
    default:
      if (qb::desktop::openSessionFile("s1", text)) FUZZ_CHECK(text.find("s1") != text.npos);
      break;
  }
  return 0;
}
