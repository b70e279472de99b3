// Picture types by their first bytes, and attachment names made safe to show.

#include <cstdint>

#include "appchat/attach.hpp"
#include "base/text.hpp"

namespace qb::appchat {

std::string_view sniff(std::string_view b) {
  if (b.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (b.starts_with("\x89PNG")) return "image/png";
  if (b.starts_with("GIF8")) return "image/gif";
  if (b.size() > 11 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  return {};
}

namespace {

// Decodes the code point at `i` of valid UTF-8 and moves `i` past it.
char32_t next(std::string_view s, std::size_t& i) {
  const auto b = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]));
  };
  const char32_t c = b(0);
  std::size_t len = 1;
  char32_t cp = c;
  if (c >= 0xF0) {
    len = 4;
    cp = (c & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  } else if (c >= 0xE0) {
    len = 3;
    cp = (c & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
  } else if (c >= 0x80) {
    len = 2;
    cp = (c & 0x1F) << 6 | (b(1) & 0x3F);
  }
  i += len;
  return cp;
}

// Unicode white space (the Zs category and the listed controls), and the byte-order mark,
// which names pick up from copy and paste.
bool spaceLike(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string cleanAttachName(std::string_view name) {
  // Bad bytes become U+FFFD first, so what comes out is always valid UTF-8.
  const std::string valid = base::toValidUtf8(name);
  std::string out;
  out.reserve(valid.size());
  bool gap = false;  // white space seen since the last kept character
  for (std::size_t i = 0; i < valid.size();) {
    const std::size_t start = i;
    const char32_t c = next(valid, i);
    if (c < 32 || c == 127 || c == U'"' || c == U'\\') continue;
    if (spaceLike(c)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out.append(valid, start, i - start);
  }
  if (out.empty()) return "image";
  out.resize(base::cutUtf16(out, kMaxAttachName).size());
  // The cut may fall just after a space.
  if (out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace qb::appchat
