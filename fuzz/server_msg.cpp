// Service messages as the link reads them.

#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "check.hpp"
#include "link/frames.hpp"
#include "link/lone_surrogates.hpp"
#include "link/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = qb::link::decodeServerMsg(text);
  if (!m) {
    FUZZ_CHECK(!m.error().text().empty());
    return 0;
  }
  // The kinds that are relayed as they came keep the exact bytes, but for a lone surrogate
  // escape, which reads as U+FFFD; no other kind keeps any.
  const std::string_view t = qb::link::kindOf(*m);
  const std::string raw = std::visit(
      [](const auto& x) -> std::string {
        if constexpr (requires { x.raw; })
          return x.raw;
        else
          return {};
      },
      *m);
  if (t == "quick" || t == "quick_ready" || t.starts_with("space_")) {
    const auto repaired = qb::link::replaceLoneSurrogates(text);
    FUZZ_CHECK(raw == (repaired ? std::string_view(*repaired) : text));
  } else {
    FUZZ_CHECK(raw.empty());
  }
  // `args` is handed on as JSON text: it must read back as JSON.
  const std::string args = std::visit(
      [](const auto& x) -> std::string {
        if constexpr (requires { x.args; })
          return x.args;
        else
          return {};
      },
      *m);
  if (!args.empty()) {
    boost::system::error_code ec;
    (void)boost::json::parse(args, ec, {}, qb::link::frames::parseOptions());
    FUZZ_CHECK(!ec);
  }
  return 0;
}
