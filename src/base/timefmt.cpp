/*
 * Formats a time as RFC 3339 in local time, taking the zone offset from tm_gmtoff, or Z when that
 * is zero.
 */
#include "base/timefmt.hpp"

#include <cstdio>
#include <cstdlib>

namespace qb::base {

std::string rfc3339Local(std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  char buf[48];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  long off = local.tm_gmtoff;
  if (off == 0) return std::string(buf, n) + "Z";
  // An offset of -16200 seconds gives "-04:30".
  std::snprintf(buf + n, sizeof buf - n, "%c%02ld:%02ld", off < 0 ? '-' : '+',
                std::labs(off) / 3600, (std::labs(off) % 3600) / 60);
  return buf;
}

}  // namespace qb::base
