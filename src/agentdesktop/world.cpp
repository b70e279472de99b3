/*
 * Holds the engine's config and refs, and opens the accessibility bus and the X display lazily,
 * replacing either one once it has died.
 */
#include "agentdesktop/world.hpp"

#include "agentdesktop/a11y/bus.hpp"
#include "agentdesktop/a11y/refs.hpp"
#include "agentdesktop/x11/display.hpp"

namespace qb::agentdesktop {

World::World(EngineConfig config) : config_(std::move(config)), refs_(std::make_unique<Refs>()) {}
World::~World() = default;

std::expected<a11y::Bus*, Failure> World::bus() {
  // A dead bus is dropped first, so this same call reconnects. A failed connect leaves bus_ empty,
  // and the next call retries.
  if (bus_ && !bus_->alive()) bus_.reset();
  if (!bus_) {
    auto opened = a11y::Bus::connect();
    if (!opened) return std::unexpected(std::move(opened.error()));
    bus_ = std::move(*opened);
  }
  return bus_.get();
}

std::expected<x11::Display*, Failure> World::display() {
  if (display_ && !display_->alive()) display_.reset();
  if (!display_) {
    auto opened = x11::Display::open();
    if (!opened) return std::unexpected(std::move(opened.error()));
    display_ = std::move(*opened);
  }
  return display_.get();
}

Refs& World::refs() { return *refs_; }

}  // namespace qb::agentdesktop
