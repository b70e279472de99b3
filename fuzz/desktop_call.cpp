// A desktop tool call's arguments, and an engine answer to it. The first byte picks the tool;
// the rest is both the arguments and the text of the answer's first item.

#include <boost/json/serialize.hpp>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "desktop/call/finish.hpp"
#include "desktop/call/tools.hpp"
#include "desktop/gates/names.hpp"
#include "desktop/gates/prompt.hpp"

namespace {

using namespace qb::desktop;

// The same rule goes to checkArgs, finish and accepted, so an app counts as blocked when either
// list names it.
bool blocked(std::string_view name) { return blockedApp(name) || terminalApp(name); }

// Checks what any accepted request must hold. Engine arguments leave out forbidden keys, headed
// and the local names. Numbers and waits stay within kMaxNumberArg. Points are finite and bounded,
// and they need an app and a window. headed needs the physical grant.
void accepted(const ToolSpec& spec, const Request& req) {
  const boost::json::object sent = engineArgs(req);
  for (const auto& kv : sent) {
    FUZZ_CHECK(!forbiddenArg(kv.key()));
    FUZZ_CHECK(kv.key() != "headed");
    if (numberArg(kv.key())) FUZZ_CHECK(kv.value().to_number<double>() <= kMaxNumberArg);
  }
  for (const auto& name : req.local) FUZZ_CHECK(!sent.contains(name));
  FUZZ_CHECK(req.app.empty() || (loggableApp(req.app) && !blocked(req.app)));
  FUZZ_CHECK(!spec.needApp || !req.app.empty());
  FUZZ_CHECK(req.waitMs >= 0 && req.waitMs <= static_cast<std::int64_t>(kMaxNumberArg));
  for (const auto& [x, y] : req.points) {
    FUZZ_CHECK(std::isfinite(x) && std::fabs(x) <= kMaxCoordinate);
    FUZZ_CHECK(std::isfinite(y) && std::fabs(y) <= kMaxCoordinate);
  }
  if (!req.points.empty()) FUZZ_CHECK(!req.app.empty() && !req.windowId.empty());
  FUZZ_CHECK(!req.headed || req.grant == "physical");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& table = toolTable();
  // The first byte does three jobs. Modulo the table size it picks the tool, so byte 131 with ten
  // tools picks entry 1. Bit 0x80 sets promptNote, and bit 0x40 is finish's flag.
  const ToolSpec& spec = table[data[0] % table.size()];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  Request req;
  const CallResult r = checkArgs(spec.name, text, blocked, spec, req);
  // An empty result means the arguments were accepted; anything else must be a failure with both
  // an error and a message.
  if (r.empty())
    accepted(spec, req);
  else
    FUZZ_CHECK(!r.ok && !r.error.empty() && !r.message.empty());

  EngineBook book;
  FinishEnv env{.blocked = blocked, .book = &book, .promptNote = (data[0] & 0x80) != 0};
  const CallResult done =
      finish(spec.name, req, {Content{.type = "text", .text = std::string(text)}},
             (data[0] & 0x40) != 0, env);
  FUZZ_CHECK(done.ok || !done.error.empty());
  // Whatever text the answer carries, the finished result stays within the byte and item caps.
  FUZZ_CHECK(contentSize(done.content) <= kMaxResultBytes && done.content.size() <= kMaxItems);
  (void)grantGate(book, spec.name, req, env.promptNote, spec);

  const std::string title = normTitle(text);
  // Normalizing a title or composing Hangul a second time changes nothing.
  FUZZ_CHECK(normTitle(title) == title);
  FUZZ_CHECK(composeHangul(composeHangul(text)) == composeHangul(text));
  return 0;
}
