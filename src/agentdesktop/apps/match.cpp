/*
 * Normalises app names by trimming Unicode space, lowercasing ASCII letters and dropping one
 * trailing ".desktop". Matches a query against an app's shown name, bundle id and program by
 * comparing the normalised forms; an empty query matches nothing.
 */
#include "agentdesktop/apps/match.hpp"

#include "base/strings.hpp"

namespace qb::agentdesktop {

std::string normAppName(std::string_view name) {
  std::string out(base::trimUnicodeSpace(name));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  constexpr std::string_view kDesktop = ".desktop";
  // The size check keeps a bare ".desktop" as it is instead of emptying it.
  if (out.size() > kDesktop.size() && out.ends_with(kDesktop))
    out.resize(out.size() - kDesktop.size());
  return out;
}

bool appMatches(std::string_view query, const AppIdentity& app) {
  const std::string q = normAppName(query);
  if (q.empty()) return false;
  for (const std::string* candidate : {&app.name, &app.bundleId, &app.exe}) {
    if (!candidate->empty() && normAppName(*candidate) == q) return true;
  }
  return false;
}

}  // namespace qb::agentdesktop
