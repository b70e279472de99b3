#include "agentdesktop/x11/display.hpp"

namespace qb::agentdesktop::x11 {

struct Display::Impl {};

Display::Display() = default;
Display::~Display() = default;

std::expected<std::unique_ptr<Display>, Failure> Display::open() {
  return std::unexpected(fail(kNoDisplay, "the display is not built yet"));
}

bool Display::alive() const { return false; }

std::expected<std::vector<WindowInfo>, Failure> Display::windows() {
  return std::vector<WindowInfo>{};
}

}  // namespace qb::agentdesktop::x11
