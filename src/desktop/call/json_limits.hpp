#pragma once
// How the computer-control calls read JSON: the agent's arguments and the engine's answers.

#include <boost/json/parse_options.hpp>

namespace qb::desktop {

// Standard JSON nested up to a depth no real argument object or accessibility tree comes near
// (the library's default of 32 is too tight for snapshot trees), yet shallow enough that
// walking and freeing a parsed value stays well inside a thread's stack.
inline boost::json::parse_options jsonOptions() {
  boost::json::parse_options o;
  o.max_depth = 512;
  return o;
}

}  // namespace qb::desktop
