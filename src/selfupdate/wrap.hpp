#pragma once
// "<sentinel text>: <detail>", still recognisable as that sentinel.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qb::selfupdate {

inline Error wrapped(const Sentinel& kind, std::string_view detail) {
  return {std::string(kind.text) + ": " + std::string(detail), kind};
}

}  // namespace qb::selfupdate
