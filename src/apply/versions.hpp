#pragma once
#include <string_view>

namespace qb::apply {

// Compares dotted decimal versions: −1, 0 or 1. A missing part, or one that is not a plain
// decimal number (`3-beta`, an empty part), counts as 0, so 1.9 equals 1.9.0.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace qb::apply
