// The output of `claude auth status`, which the sign-in watcher and the readiness rows read.
// The first byte is the exit code.

#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/check/checker.hpp"
#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int code = data[0];
  const std::string_view out(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool in = qb::agent::claudeSignedIn(out, code);
  // A readable `loggedIn` decides; anything else falls back to the exit code.
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(out, ec);
  const boost::json::value* said =
      !ec && v.is_object() ? v.get_object().if_contains("loggedIn") : nullptr;
  if (said && said->is_bool())
    FUZZ_CHECK(in == said->get_bool());
  else
    FUZZ_CHECK(in == (code == 0));
  return 0;
}
