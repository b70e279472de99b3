#pragma once
// The `args` object of a terminal call, as the service sends it.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qb::terminal {

struct Args {
  std::string action;  // run, read or stop
  std::string command;
  std::string cwd;
  std::int64_t timeoutS = 0;  // `timeout_s`
  bool background = false;
  std::string job;
  std::string source;  // free texts of the service, copied into the history
  std::string conn;
};

// Unknown members are ignored and `null` reads as no arguments; text that is not a JSON object,
// or a member of the wrong type, is an error saying what is wrong.
Result<Args> parseArgs(std::string_view text);

}  // namespace qb::terminal
