// Placeholder until the bridge lands.
#include "app/window/bridge_entry.hpp"

namespace qb {

BridgeCall bridgeFor(App&) {
  return [](std::string_view, std::string_view) -> std::string {
    return R"({"ok":false,"error":"unknown method"})";
  };
}

}  // namespace qb
