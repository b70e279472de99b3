/*
 * Converts between Os values and lower-case names; parseOs compares against osName for each value,
 * so only the exact three names parse.
 */
#include "platform/os.hpp"

namespace qb::platform {

std::string_view osName(Os os) {
  switch (os) {
    case Os::kWindows:
      return "windows";
    case Os::kDarwin:
      return "darwin";
    case Os::kLinux:
      break;
  }
  return "linux";
}

std::optional<Os> parseOs(std::string_view name) {
  for (Os os : {Os::kLinux, Os::kDarwin, Os::kWindows}) {
    if (osName(os) == name) return os;
  }
  return std::nullopt;
}

}  // namespace qb::platform
