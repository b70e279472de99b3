#pragma once
// The readable name under which the service shows this computer. Empty means "no good name":
// the link's hello then leaves the name out rather than send a firmware placeholder.

#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace qb::devicename {

inline constexpr std::size_t kMaxName = 64;  // code points

// The raw facts a name is picked from, in the order the platform reports them.
struct Facts {
  std::string computerName;  // the user-visible name (macOS); empty on Windows
  std::string hostName;
  std::string manufacturer;  // firmware (BIOS) texts, Windows only
  std::string product;
  std::string family;
  std::string version;
};

using Firmware = platform::Firmware;

// Collects the facts `pick` needs for `os`: the host name everywhere, the firmware texts on
// Windows, the computer name on macOS.
Facts read(Os os, const platform::Platform& sys);

// White space runs folded to single blanks, ends trimmed, cut to 64 code points.
std::string clean(std::string_view text);

// The best readable name for `os`, or empty.
std::string pick(Os os, const Facts& facts);

}  // namespace qb::devicename
