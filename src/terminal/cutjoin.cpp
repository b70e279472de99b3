#include "terminal/cutjoin.hpp"

#include "base/text.hpp"

namespace qb::terminal {

std::string omittedMarker(std::uint64_t n) {
  return "\n\u2026 (" + std::to_string(n) + " bytes omitted) \u2026\n";
}

std::string_view skipContinuation(std::string_view s) {
  std::size_t i = 0;
  while (i < 3 && i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  return s.substr(i);
}

std::string joinCut(std::string_view head, std::string_view tail, std::uint64_t total) {
  head = head.substr(0, base::completeLen(head));
  tail = skipContinuation(tail);
  const std::uint64_t kept = head.size() + tail.size();
  const std::string marker = omittedMarker(total > kept ? total - kept : 0);
  std::string out;
  out.reserve(head.size() + marker.size() + tail.size());
  out.append(head).append(marker).append(tail);
  return out;
}

}  // namespace qb::terminal
