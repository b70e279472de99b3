#pragma once
// Helpers for the engine's X11 tests: calling a tool by name, starting programs on the test's
// desktop, and waiting for what they show.

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agentdesktop/tool.hpp"
#include "agentdesktop/world.hpp"
#include "base/process.hpp"
#include "support/eventually.hpp"

extern char** environ;

namespace qb::test {

inline agentdesktop::Outcome callTool(agentdesktop::World& world, std::string_view name,
                                      const boost::json::object& args) {
  for (const auto& tool : agentdesktop::windowTools()) {
    if (tool.name == name) return tool.handler(world, args);
  }
  ADD_FAILURE() << "no tool " << name;
  return std::unexpected(agentdesktop::fail(agentdesktop::kInternal, "no such tool"));
}

// This process's environment with `overrides` ("NAME=value") in place of the same names.
inline std::vector<std::string> environment(const std::vector<std::string>& overrides = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& o : overrides) replaced = replaced || o.starts_with(name + "=");
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

inline base::Process start(const std::string& path, std::vector<std::string> args,
                           const std::string& dir, const std::vector<std::string>& env) {
  base::SpawnSpec spec;
  spec.path = path;
  spec.args = std::move(args);
  spec.env = env;
  spec.dir = dir;
  spec.stderrMode = base::StderrMode::kDiscard;
  auto p = base::Process::spawn(spec);
  if (!p) {
    ADD_FAILURE() << "cannot start " << path;
    std::abort();
  }
  return std::move(*p);
}

// An X server of the test's own, without a window manager: Xvfb on `display`, or on a free one
// it picks and reports on its standard output when `display` is empty.
struct OwnDisplay {
  base::Process xvfb;
  std::string name;  // ":N"
};

inline std::optional<OwnDisplay> startXvfb(const std::string& dir,
                                           const std::string& display = {}) {
  std::vector<std::string> args;
  if (!display.empty()) args.push_back(display);
  for (const char* a : {"-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"})
    args.emplace_back(a);
  base::SpawnSpec spec;
  spec.path = "/usr/bin/Xvfb";
  spec.args = args;
  spec.env = environment();
  spec.dir = dir;
  spec.stderrMode = base::StderrMode::kDiscard;
  auto p = base::Process::spawn(spec);
  if (!p) {
    ADD_FAILURE() << "cannot start Xvfb";
    return std::nullopt;
  }
  auto line = p->readLine(64);
  if (!line || line->kind != base::Line::kLine) {
    ADD_FAILURE() << "Xvfb did not report its display";
    return std::nullopt;
  }
  return OwnDisplay{std::move(*p), ":" + line->text};
}

// Sets an environment variable for one scope, putting the old value back after.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    if (old != nullptr) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
};

inline Decoded decodePng(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) return {};
  image.format = PNG_FORMAT_RGB;
  Decoded d;
  d.rgb.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, d.rgb.data(), 0, nullptr) == 0) return {};
  d.width = static_cast<int>(image.width);
  d.height = static_cast<int>(image.height);
  return d;
}

}  // namespace qb::test
