#pragma once
#include <ctime>
#include <string>

namespace qb::base {

// RFC 3339 in local time with its offset (`Z` for UTC), as the files and the log write it.
std::string rfc3339Local(std::time_t when);
inline std::string nowRFC3339() { return rfc3339Local(std::time(nullptr)); }

}  // namespace qb::base
