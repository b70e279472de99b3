#pragma once
// UTF-8 boundary cuts, code-point counts and UTF-16 unit counts.
//
// Texts that reach us from engines, commands and the network are not trusted to be valid
// UTF-8, so every function here has one fixed rule for bad input: a byte that does not belong
// to a well-formed sequence (stray continuation byte, overlong form, surrogate, value above
// U+10FFFF, sequence cut short) stands alone and counts as one code point and one UTF-16
// unit, exactly like the U+FFFD that `toValidUtf8` puts in its place. So counting a text
// and counting its repaired form always agree.

#include <cstddef>
#include <string>
#include <string_view>

namespace qb::base {

// The longest prefix of `s` of at most `maxBytes` bytes that does not end inside a
// well-formed multi-byte sequence. Stray bytes are units of their own and may be kept.
std::string_view cutBytes(std::string_view s, std::size_t maxBytes);

// The length of `s` without a trailing sequence that is still incomplete (a lead byte and
// fewer continuation bytes than it announces), so that streamed output holds back a
// character whose remaining bytes have not arrived yet.
std::size_t completeLen(std::string_view s);

// Number of code points (stray bytes count one each).
std::size_t countCodePoints(std::string_view s);

// The longest prefix of `s` holding at most `max` code points.
std::string_view cutCodePoints(std::string_view s, std::size_t max);

// Number of UTF-16 code units: two for a code point above U+FFFF, one for anything else.
std::size_t countUtf16(std::string_view s);

// The longest prefix of `s` of at most `maxUnits` UTF-16 units; a character that needs a
// surrogate pair is kept whole or not at all.
std::string_view cutUtf16(std::string_view s, std::size_t maxUnits);

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool validUtf8(std::string_view s);

// `s` with every stray byte replaced by U+FFFD (EF BF BD); valid input comes back unchanged.
std::string toValidUtf8(std::string_view s);

// `s` with each maximal subpart of an ill-formed sequence replaced by one U+FFFD, the rule of
// Unicode's "U+FFFD substitution of maximal subparts" that browsers and Node decode by: a
// sequence cut short (E2 82) is one replacement, a byte that cannot begin or continue one is
// one each. Text sent to such a peer then reads there exactly as it reads here. Valid input
// comes back unchanged.
std::string toValidUtf8Standard(std::string_view s);

// `s` with every stray byte left out; valid input comes back unchanged.
std::string withoutInvalidUtf8(std::string_view s);

}  // namespace qb::base
