/*
 * Trims and collapses white space and writes bytes as lower-case hex. Each trim strips one
 * character at a time, first from the front and then from the back, with its own test for space.
 * The Unicode trim and the collapse measure each space by its UTF-8 length through the wide-space
 * table, so a multi-byte space is always taken whole.
 */
#include "base/strings.hpp"

namespace qb::base {
namespace {

// The range '\t'..'\r' is ASCII 9 to 13, so with the blank this is the C locale's isspace set.
bool asciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool spaceTabOrLineEnd(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

template <class IsSpace>
std::string_view trimBytes(std::string_view s, IsSpace isSpace) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The white space beyond ASCII, as UTF-8.
constexpr std::string_view kWideSpaces[] = {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001",
                                            "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                            "\u2007", "\u2008", "\u2009", "\u200A", "\u2028",
                                            "\u2029", "\u202F", "\u205F", "\u3000"};

// Length of the white-space character `s` starts with; 0 when there is none.
std::size_t spaceAtStart(std::string_view s) {
  if (s.empty()) return 0;
  if (asciiSpace(s.front())) return 1;
  for (auto w : kWideSpaces)
    if (s.starts_with(w)) return w.size();
  return 0;
}

// Length of the white-space character `s` ends with; 0 when there is none.
std::size_t spaceAtEnd(std::string_view s) {
  if (s.empty()) return 0;
  if (asciiSpace(s.back())) return 1;
  for (auto w : kWideSpaces)
    if (s.ends_with(w)) return w.size();
  return 0;
}

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

std::string_view trimAsciiSpace(std::string_view s) { return trimBytes(s, asciiSpace); }

std::string_view trimSpaceTabAndLineEnds(std::string_view s) {
  return trimBytes(s, spaceTabOrLineEnd);
}

std::string_view trimUnicodeSpace(std::string_view s) {
  while (std::size_t n = spaceAtStart(s)) s.remove_prefix(n);
  while (std::size_t n = spaceAtEnd(s)) s.remove_suffix(n);
  return s;
}

std::string collapseUnicodeSpace(std::string_view s) {
  s = trimUnicodeSpace(s);
  std::string out;
  out.reserve(s.size());
  bool inSpace = false;
  while (!s.empty()) {
    if (const std::size_t n = spaceAtStart(s)) {
      s.remove_prefix(n);
      inSpace = true;
      continue;
    }
    if (inSpace) out += ' ';
    inSpace = false;
    out += s.front();
    s.remove_prefix(1);
  }
  return out;
}

std::string hexLower(std::span<const unsigned char> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // High nibble first, so the byte 0xA5 gives "a5".
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 15];
  }
  return out;
}

std::string hexLower(std::string_view bytes) {
  return hexLower(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

}  // namespace qb::base
