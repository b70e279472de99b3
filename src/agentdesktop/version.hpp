#pragma once
#include <string_view>

namespace qb::agentdesktop {

// Written into every envelope; the app reports it as the engine's version.
inline constexpr std::string_view kEngineVersion = "1.4.0";

}  // namespace qb::agentdesktop
