#include "agentdesktop/a11y/bus.hpp"

namespace qb::agentdesktop::a11y {

struct Bus::Impl {};

Bus::Bus() = default;
Bus::~Bus() = default;

std::expected<std::unique_ptr<Bus>, Failure> Bus::connect() {
  return std::unexpected(fail(kNoA11yBus, "the accessibility bus is not built yet"));
}

bool Bus::alive() const { return false; }

std::expected<std::vector<AppInfo>, Failure> Bus::apps() { return std::vector<AppInfo>{}; }

}  // namespace qb::agentdesktop::a11y
