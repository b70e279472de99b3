#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qb::versions {

// Longer version texts are not versions but noise (or a hostile peer's padding).
inline constexpr std::size_t kMaxVersionText = 256;

// Compares dotted decimal versions: −1, 0 or 1. A missing part, or one that is not a plain
// decimal number (`3-beta`, an empty part), counts as 0, so 1.9 equals 1.9.0. Parts compare as
// exact numbers however many digits they have.
//
// A text longer than kMaxVersionText ranks below every real version (and equal to another such
// text): it is never newer than anything, and a floor check such as "at least 0" rejects it.
// The time taken is linear in the lengths of the two texts.
int compareVersions(std::string_view a, std::string_view b);

namespace detail {
// Characters CompareVersions has looked at on this thread so far, each time it looks. Lets a
// check see that the work grows with the length of the texts and no faster.
std::uint64_t charsLookedAt();
}  // namespace detail

}  // namespace qb::versions
