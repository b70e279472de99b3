// Failure classes of the engines' error texts.

#include <algorithm>
#include <initializer_list>
#include <string>

#include "agent/parse/parser.hpp"

namespace qb::agent {

namespace {
std::string lower(std::string_view s) {
  std::string l(s);
  std::ranges::transform(
      l, l.begin(), [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : char(c); });
  return l;
}
bool any(const std::string& s, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words,
                             [&](std::string_view w) { return s.find(w) != std::string::npos; });
}

bool digit(char c) { return c >= '0' && c <= '9'; }
bool wordChar(char c) {
  return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool numberJoint(char c) { return c == '.' || c == ':' || c == ','; }

// An HTTP status such as 429 counts only as a number of its own: the same digits inside a
// timestamp ("10:00:00.123429Z", "10:00:00.429"), another number ("1.429") or an id
// ("req_4291ab") say nothing. A full stop or colon after it still ends it ("status 429: ...").
bool holdsStatus(std::string_view s, std::string_view status) {
  for (std::size_t at = s.find(status); at != s.npos; at = s.find(status, at + 1)) {
    const std::size_t after = at + status.size();
    const bool joinedBefore =
        at > 0 && (wordChar(s[at - 1]) || (numberJoint(s[at - 1]) && at > 1 && digit(s[at - 2])));
    const bool joinedAfter =
        after < s.size() && (wordChar(s[after]) || (numberJoint(s[after]) && after + 1 < s.size() &&
                                                    digit(s[after + 1])));
    if (!joinedBefore && !joinedAfter) return true;
  }
  return false;
}
}  // namespace

std::string_view classifyClaudeText(std::string_view text) {
  std::string l = lower(text);
  if (any(l, {"not logged in", "/login", "invalid api key"})) return kCliLoggedOut;
  if (any(l, {"usage limit", "rate limit", "hit your limit", "limit reached"}))
    return kCliRateLimited;
  return kInternal;
}

std::string_view classifyCodex(std::string_view text) {
  std::string l = lower(text);
  if (any(l, {"usage limit", "rate limit", "quota", "limit reached"}) || holdsStatus(l, "429"))
    return kCliRateLimited;
  if (any(l, {"unauthorized", "not logged in", "codex login", "sign in"}) || holdsStatus(l, "401"))
    return kCliLoggedOut;
  return kInternal;
}

}  // namespace qb::agent
