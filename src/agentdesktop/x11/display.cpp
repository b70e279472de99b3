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

std::expected<void, Failure> Display::activate(std::uint32_t /*xid*/,
                                               std::chrono::milliseconds /*wait*/) {
  return std::unexpected(fail(kNoDisplay, "the display is not built yet"));
}

std::expected<void, Failure> Display::close(std::uint32_t /*xid*/) {
  return std::unexpected(fail(kNoDisplay, "the display is not built yet"));
}

std::expected<Image, Failure> Display::capture(std::optional<Bounds> /*area*/) {
  return std::unexpected(fail(kNoDisplay, "the display is not built yet"));
}

std::expected<void, Failure> Display::pressKeys(std::string_view /*combos*/) {
  return std::unexpected(fail(kNoDisplay, "the display is not built yet"));
}

}  // namespace qb::agentdesktop::x11
