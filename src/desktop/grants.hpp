#pragma once
// The finer switches under computer control (`desktop-grants.json`): real input and terminal
// commands. A grant that is absent from a readable file counts as "on".

#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qb::desktop {

inline constexpr std::string_view kGrantNames[] = {"physical", "terminal"};

// Known names whose choice is "on" or "off". A missing file gives an empty map (every grant
// on); a file that is there but cannot be read or parsed (garbage, a folder, a FIFO, no
// permission) gives every grant "off", until the person sets them again.
std::map<std::string, std::string> loadGrants(const std::string& dir);
// The file's text: the grants it holds, or an error when it is not a JSON object.
Result<std::map<std::string, std::string>> decodeGrants(std::string_view text);
// Writes every entry stamped with the same current time, owner-only, in one atomic move.
Status saveGrants(const std::string& dir, const std::map<std::string, std::string>& grants);
// Loads, sets one grant, writes. "unknown grant" for names other than the known ones.
Status saveGrant(const std::string& dir, std::string_view name, bool on);
bool knownGrant(std::string_view name);

}  // namespace qb::desktop
