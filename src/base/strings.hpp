#pragma once
// Small text helpers shared by every module: trimming white space and hexadecimal encoding.
// Each trim names the white space it removes, since callers read texts of different origins
// (command output, files, people's messages) and do not all take the same set.

#include <span>
#include <string>
#include <string_view>

namespace qb::base {

// `s` without leading and trailing ' ', '\t', '\n', '\v', '\f' and '\r' (what isspace takes in
// the C locale).
std::string_view trimAsciiSpace(std::string_view s);

// `s` without leading and trailing ' ', '\t', '\r' and '\n' only.
std::string_view trimSpaceTabAndLineEnds(std::string_view s);

// `s` without leading and trailing Unicode white space (White_Space: the ASCII set above,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) as UTF-8.
std::string_view trimUnicodeSpace(std::string_view s);

// `s` with every run of that Unicode white space made one blank, and none at either end.
std::string collapseUnicodeSpace(std::string_view s);

// Two lower-case hexadecimal digits per byte.
std::string hexLower(std::span<const unsigned char> bytes);
std::string hexLower(std::string_view bytes);

}  // namespace qb::base
