#include "platform/os.hpp"

namespace qb::platform {

std::string_view osName(Os os) {
  switch (os) {
    case Os::windows:
      return "windows";
    case Os::darwin:
      return "darwin";
    case Os::linux:
      break;
  }
  return "linux";
}

std::optional<Os> parseOs(std::string_view name) {
  for (Os os : {Os::linux, Os::darwin, Os::windows}) {
    if (osName(os) == name) return os;
  }
  return std::nullopt;
}

}  // namespace qb::platform
