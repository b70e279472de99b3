#include "link/lone_surrogates.hpp"

namespace qb::link {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at `i`, or -1 when there is none.
long escapeAt(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = 2; k < 6; ++k) {
    const int h = hexValue(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool isHigh(long u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(long u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::optional<std::string> replaceLoneSurrogates(std::string_view json) {
  std::optional<std::string> out;
  std::size_t i = json.find('\\');
  while (i != std::string_view::npos && i + 1 < json.size()) {
    const long unit = escapeAt(json, i);
    if (isHigh(unit) && isLow(escapeAt(json, i + 6))) {
      i += 12;  // a pair
    } else if (isHigh(unit) || isLow(unit)) {
      if (!out) out.emplace(json);
      out->replace(i, 6, "\\ufffd");
      i += 6;
    } else {
      i += 2;  // any other escape, "\\" included, is two characters or starts with them
    }
    i = json.find('\\', i);
  }
  return out;
}

}  // namespace qb::link
