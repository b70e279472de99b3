#pragma once
// The one way a long output is shown shortened: the start, a marker that says how many bytes
// were left out, and the end, never splitting a UTF-8 character at either cut.

#include <cstdint>
#include <string>
#include <string_view>

namespace qb::terminal {

// "\n… (<n> bytes omitted) …\n"
std::string omittedMarker(std::uint64_t n);

// `s` without up to 3 leading UTF-8 continuation bytes (the rest of a character cut away).
std::string_view skipContinuation(std::string_view s);

// The head cut back to a complete UTF-8 end, the marker, and the tail without leading
// continuation bytes. `total` is the length of the whole text the two parts came from; the
// marker counts every byte of it that is not shown.
std::string joinCut(std::string_view head, std::string_view tail, std::uint64_t total);

}  // namespace qb::terminal
