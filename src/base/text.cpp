#include "base/text.hpp"

namespace qb::base {
namespace {

struct Unit {
  std::size_t len;    // bytes taken from the input
  std::size_t utf16;  // UTF-16 units it stands for
  bool valid;         // part of a well-formed sequence
};

bool isCont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length a lead byte announces (0 for a byte that cannot start a sequence).
std::size_t announced(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

// The strict second-byte ranges of RFC 3629 reject overlongs (E0, F0), surrogates (ED) and
// values past U+10FFFF (F4); every other continuation byte is 80..BF.
bool secondOk(unsigned char lead, unsigned char c) {
  switch (lead) {
    case 0xE0:
      return c >= 0xA0 && c <= 0xBF;
    case 0xED:
      return c >= 0x80 && c <= 0x9F;
    case 0xF0:
      return c >= 0x90 && c <= 0xBF;
    case 0xF4:
      return c >= 0x80 && c <= 0x8F;
    default:
      return isCont(c);
  }
}

// Decodes the unit at `i` (i < s.size()).
Unit decode(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) return {1, 1, true};
  const std::size_t len = announced(c);
  if (len == 0 || i + len > s.size() || !secondOk(c, b(1))) return {1, 1, false};
  for (std::size_t k = 2; k < len; ++k) {
    if (!isCont(b(k))) return {1, 1, false};
  }
  return {len, len == 4 ? 2u : 1u, true};
}

// Bytes of the ill-formed sequence at `i` that a standard decoder replaces together: the
// longest start of a well-formed sequence there, at least the one byte.
std::size_t maximalSubpart(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  const std::size_t len = announced(lead);
  if (len == 0 || i + 1 >= s.size() || !secondOk(lead, static_cast<unsigned char>(s[i + 1])))
    return 1;
  std::size_t k = 2;
  while (k < len && i + k < s.size() && isCont(static_cast<unsigned char>(s[i + k]))) ++k;
  return k;
}

}  // namespace

std::string_view cutBytes(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  // Only a sequence that starts at most three bytes before the cut can straddle it; its lead
  // is the nearest byte there that is not a continuation byte.
  std::size_t j = maxBytes;
  for (std::size_t back = 0; back < 3 && j > 0; ++back) {
    --j;
    if (!isCont(static_cast<unsigned char>(s[j]))) {
      const Unit u = decode(s, j);
      if (u.valid && j + u.len > maxBytes) return s.substr(0, j);
      break;
    }
  }
  return s.substr(0, maxBytes);
}

std::size_t completeLen(std::string_view s) {
  const std::size_t n = s.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto lead = static_cast<unsigned char>(s[n - back]);
    if (isCont(lead)) continue;
    // Hold back only a start that more bytes could still complete; a malformed start stays,
    // so a bad byte never stalls a stream.
    const bool couldComplete =
        announced(lead) > back &&
        (back < 2 || secondOk(lead, static_cast<unsigned char>(s[n - back + 1])));
    return couldComplete ? n - back : n;
  }
  return n;
}

std::size_t countCodePoints(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += decode(s, i).len) ++n;
  return n;
}

std::string_view cutCodePoints(std::string_view s, std::size_t max) {
  std::size_t i = 0;
  for (std::size_t n = 0; i < s.size() && n < max; ++n) i += decode(s, i).len;
  return s.substr(0, i);
}

std::size_t countUtf16(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    const Unit u = decode(s, i);
    n += u.utf16;
    i += u.len;
  }
  return n;
}

std::string_view cutUtf16(std::string_view s, std::size_t maxUnits) {
  std::size_t i = 0, n = 0;
  while (i < s.size()) {
    const Unit u = decode(s, i);
    if (n + u.utf16 > maxUnits) break;
    n += u.utf16;
    i += u.len;
  }
  return s.substr(0, i);
}

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Unit u = decode(s, i);
    if (!u.valid) return false;
    i += u.len;
  }
  return true;
}

namespace {

// Each invalid stretch becomes one U+FFFD: a stretch is one byte, or with `maximal` the
// longest start of a well-formed sequence, as browsers and Node decode.
std::string repaired(std::string_view s, bool maximal) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Unit u = decode(s, i);
    if (u.valid) {
      out.append(s.substr(i, u.len));
      i += u.len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += maximal ? maximalSubpart(s, i) : u.len;
    }
  }
  return out;
}

}  // namespace

std::string toValidUtf8(std::string_view s) { return repaired(s, false); }

std::string toValidUtf8Standard(std::string_view s) { return repaired(s, true); }

std::string withoutInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Unit u = decode(s, i);
    if (u.valid) out.append(s.substr(i, u.len));
    i += u.len;
  }
  return out;
}

}  // namespace qb::base
