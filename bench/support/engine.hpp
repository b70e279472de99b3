#pragma once
// Starting the Linux desktop engine the way the app does, for the benchmarks that run it as a
// whole process inside a desktop (tests/support/desktop-world).

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/engine/mcp.hpp"

#ifndef QB_AGENT_DESKTOP_EXE
#error "QB_AGENT_DESKTOP_EXE must name the engine"
#endif

namespace qb::bench {

// What the engine needs from the desktop it runs in.
inline std::vector<std::string> inheritedEnv() {
  std::vector<std::string> env;
  for (const char* name :
       {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "HOME", "PATH"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

// One scratch folder for the whole run, left for the desktop's own clean-up.
inline const std::string& scratchDir() {
  static const std::string kDir = [] {
    std::string t = (std::filesystem::temp_directory_path() / "qb-bench-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    return t;
  }();
  return kDir;
}

inline desktop::EngineStart engineStart() {
  desktop::EngineStart s;
  s.path = QB_AGENT_DESKTOP_EXE;
  s.dir = scratchDir();
  s.env = inheritedEnv();
  s.env.push_back("AGENT_DESKTOP_HOME=" + scratchDir() + "/engine-state");
  return s;
}

}  // namespace qb::bench
