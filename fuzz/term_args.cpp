// The `args` of a terminal call, as the service sends them.

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "terminal/args.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto args = qb::terminal::parseArgs(text);
  if (!args) {
    FUZZ_CHECK(!args.error().text().empty());
    return 0;
  }
  // The arguments written as the service would send them read back the same.
  boost::json::object o;
  o["action"] = args->action;
  o["command"] = args->command;
  o["cwd"] = args->cwd;
  o["timeout_s"] = args->timeoutS;
  o["background"] = args->background;
  o["job"] = args->job;
  o["source"] = args->source;
  o["conn"] = args->conn;
  auto back = qb::terminal::parseArgs(boost::json::serialize(o));
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->action == args->action && back->command == args->command &&
             back->cwd == args->cwd && back->timeoutS == args->timeoutS &&
             back->background == args->background && back->job == args->job &&
             back->source == args->source && back->conn == args->conn);
  return 0;
}
