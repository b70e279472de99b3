#pragma once
// Everything a tool reaches: the accessibility bus, the X display, the refs handed out, and the
// engine's settings. One World lives for the engine's life and is used only on the worker
// thread, which runs GLib's default main context between calls; a handler that waits for an
// event may iterate that context itself.
//
// The bus and the display are opened on first use. When one cannot be opened the tool gets a
// precise failure and the next call tries again, so an engine started before the desktop was
// ready recovers without a restart. A display that goes away is noticed and reopened.

#include <filesystem>
#include <memory>
#include <string>

#include "agentdesktop/answer.hpp"

namespace qb::agentdesktop {

namespace a11y {
class Bus;
}
namespace x11 {
class Display;
}
class Refs;

struct EngineConfig {
  std::filesystem::path home;  // AGENT_DESKTOP_HOME; empty when not given
  std::string session;         // AGENT_DESKTOP_SESSION; empty when not given
  bool headed = false;         // mcp --headed
};

class World {
 public:
  explicit World(EngineConfig config);
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  const EngineConfig& config() const { return config_; }

  // The accessibility bus: A11Y_UNAVAILABLE when there is none.
  std::expected<a11y::Bus*, Failure> bus();
  // The X display: DISPLAY_UNAVAILABLE without DISPLAY (a Wayland-only session says so), or
  // when the server cannot be reached.
  std::expected<x11::Display*, Failure> display();
  Refs& refs();

 private:
  EngineConfig config_;
  std::unique_ptr<a11y::Bus> bus_;
  std::unique_ptr<x11::Display> display_;
  std::unique_ptr<Refs> refs_;
};

}  // namespace qb::agentdesktop
