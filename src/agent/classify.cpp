// Failure classes of the engines' error texts.

#include <algorithm>
#include <initializer_list>
#include <string>

#include "agent/parser.hpp"

namespace qb::agent {

namespace {
// Lowercases only ASCII letters, without using the locale, and leaves other bytes as they are.
std::string lower(std::string_view s) {
  std::string l(s);
  std::ranges::transform(l, l.begin(), [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : char(c); });
  return l;
}
bool any(const std::string& s, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words, [&](std::string_view w) { return s.find(w) != std::string::npos; });
}
}  // namespace

// Login phrases are checked first, so a text that has both kinds is classed as logged out.
std::string_view classifyClaudeText(std::string_view text) {
  std::string l = lower(text);
  if (any(l, {"not logged in", "/login", "invalid api key"})) return kCliLoggedOut;
  if (any(l, {"usage limit", "rate limit", "hit your limit", "limit reached"})) return kCliRateLimited;
  return kInternal;
}

// For Codex the order is reversed: limit phrases and the substring "429" are checked before login
// phrases.
std::string_view classifyCodex(std::string_view text) {
  std::string l = lower(text);
  if (any(l, {"usage limit", "rate limit", "429", "quota", "limit reached"})) return kCliRateLimited;
  if (any(l, {"401", "unauthorized", "not logged in", "codex login", "sign in"})) return kCliLoggedOut;
  return kInternal;
}

}  // namespace qb::agent
