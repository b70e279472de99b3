/*
 * Makes the page's call function: one Bridge, shared by every copy of the returned callable,
 * answers each call.
 */
#include "app/window/bridge_entry.hpp"

#include <memory>

#include "app/window/bridge.hpp"

namespace qb {

BridgeCall bridgeFor(App& a) {
  auto bridge = std::make_shared<Bridge>(a);
  return [bridge](std::string_view method, std::string_view args) {
    return bridge->call(method, args);
  };
}

}  // namespace qb
