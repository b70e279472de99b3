#pragma once
// The readable name under which the service shows this computer. Empty means "no good name":
// the link's hello then leaves the name out rather than send a firmware placeholder.

#include <functional>
#include <string>
#include <string_view>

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

// Firmware description texts; an unreadable value is empty.
struct Firmware {
  std::string manufacturer;
  std::string product;
  std::string family;
  std::string version;
};

// System reads. An unset hook reads as empty.
struct Sys {
  std::function<std::string()> hostName;
  std::function<std::string()> computerName;  // macOS user-visible computer name
  std::function<Firmware()> firmware;         // Windows BIOS description
};

// Hooks for this machine: the host name from the system; the others are left to the
// platform layer of the system that has them.
Sys SystemSys();

// Collects the facts `Pick` needs for `os` ("windows", "darwin", anything else).
Facts Read(std::string_view os, const Sys& sys);

// White space runs folded to single blanks, ends trimmed, cut to 64 code points.
std::string clean(std::string_view text);

// The best readable name for `os`, or empty.
std::string Pick(std::string_view os, const Facts& facts);

}  // namespace qb::devicename
