// Texts made from an engine's failure output. Standard error and engine details come from
// outside: they may hold the run token, terminal escapes and any amount of white space.

#include "agent/parse/fail_text.hpp"

#include <cctype>

#include "base/strings.hpp"
#include "base/text.hpp"

namespace qb::agent {
namespace {

constexpr std::size_t kDetailMax = 200;  // characters
constexpr std::size_t kScrubMax = 300;   // bytes

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Length of the escape sequence at s[0] (an ESC), or 0 when it is not a whole OSC or CSI.
std::size_t escapeLen(std::string_view s) {
  if (s.size() < 2) return 0;
  if (s[1] == ']') {  // OSC: ended by BEL or by ESC backslash
    for (std::size_t i = 2; i < s.size(); ++i) {
      if (s[i] == '\a') return i + 1;
      if (s[i] == '\x1b') return i + 1 < s.size() && s[i + 1] == '\\' ? i + 2 : 0;
    }
    return 0;
  }
  if (s[1] == '[') {  // CSI: digits, semicolons and question marks, then one letter
    std::size_t i = 2;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == ';' || s[i] == '?')) ++i;
    return i < s.size() && isLetter(s[i]) ? i + 1 : 0;
  }
  return 0;
}

}  // namespace

std::string hideToken(std::string_view text, std::string_view token) {
  std::string out;
  if (token.empty()) return std::string(text);
  out.reserve(text.size());
  for (;;) {
    const auto at = text.find(token);
    if (at == text.npos) break;
    out.append(text.substr(0, at)).append("<token>");
    text.remove_prefix(at + token.size());
  }
  out.append(text);
  return out;
}

Event failDetail(std::string_view code, std::string_view detail, std::string_view token) {
  Event e;
  e.type = std::string(kError);
  e.code = std::string(code);
  if (code == kCliLoggedOut || code == kCliRateLimited || code == kModelUnavailable) {
    e.detail = detailLine(detail, token);
  }
  return e;
}

std::string engineText(std::string_view text, std::string_view token) {
  // Escapes go first: an engine that colours part of the token splits it, and only once they
  // are gone is the token whole again to be found.
  std::string plain;
  plain.reserve(text.size());
  std::string_view rest = text;
  while (!rest.empty()) {
    if (rest.front() == '\x1b') {
      if (const std::size_t n = escapeLen(rest); n > 0) {
        rest.remove_prefix(n);
        continue;
      }
    }
    plain += rest.front();
    rest.remove_prefix(1);
  }
  return hideToken(plain, token);
}

std::string detailLine(std::string_view text, std::string_view token) {
  const std::string plain = engineText(text, token);
  std::string folded;
  folded.reserve(plain.size());
  bool gap = false;
  for (const char c : base::trimAsciiSpace(plain)) {
    if (isSpace(c)) {
      gap = true;
      continue;
    }
    if (gap) folded += ' ';
    gap = false;
    folded += c;
  }
  if (base::countCodePoints(folded) > kDetailMax) {
    folded = std::string(base::cutCodePoints(folded, kDetailMax)) + "…";
  }
  return folded;
}

std::string scrub(std::string_view text, std::string_view token) {
  const std::string hidden = engineText(text, token);
  std::string out;
  for (const char c : base::trimAsciiSpace(hidden)) {
    if (c == '\n')
      out += " / ";
    else
      out += c;
  }
  if (out.size() > kScrubMax) {
    std::size_t from = out.size() - kScrubMax;
    // Start on a character, so the log line stays valid UTF-8.
    while (from < out.size() && (static_cast<unsigned char>(out[from]) & 0xC0) == 0x80) ++from;
    out.erase(0, from);
  }
  return out;
}

std::string lastLine(std::string_view text) {
  const std::string_view t = base::trimAsciiSpace(text);
  const auto nl = t.rfind('\n');
  return std::string(base::trimAsciiSpace(nl == t.npos ? t : t.substr(nl + 1)));
}

std::string_view stderrClass(std::string_view text) {
  if (base::trimAsciiSpace(text).empty()) return "empty";
  if (text.find("unknown option") != text.npos) return "unknown_option";
  if (text.find("No conversation found") != text.npos) return "no_conversation";
  return "other";
}

}  // namespace qb::agent
