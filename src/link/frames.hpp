#pragma once
// How JSON on the link is read. The text of every message the app sends is written in
// encode.cpp (`encode`), kept apart from the connection so the exact bytes can be checked
// without a network; member order and the "omitted when empty" rules are decided there, once.

#include <boost/json/parse_options.hpp>

namespace qb::link::frames {

// Standard JSON, nesting up to a depth no real message comes near (the library's default of 32
// is too tight for tool arguments).
inline boost::json::parse_options parseOptions() {
  boost::json::parse_options o;
  o.max_depth = 512;
  return o;
}

}  // namespace qb::link::frames
