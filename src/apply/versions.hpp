#pragma once
#include <cstdint>
#include <string_view>

namespace qb::apply {

// Compares dotted decimal versions: −1, 0 or 1. A missing part, or one that is not a plain
// decimal number (`3-beta`, an empty part), counts as 0, so 1.9 equals 1.9.0.
int CompareVersions(std::string_view a, std::string_view b);

namespace detail {
// Characters CompareVersions has looked at on this thread so far, each time it looks. Lets a
// check see that the work grows with the length of the texts and no faster.
std::uint64_t charsLookedAt();
}  // namespace detail

}  // namespace qb::apply
