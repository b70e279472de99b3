/*
 * Fills in graphical-session variables for a process started without a display. When neither
 * DISPLAY nor WAYLAND_DISPLAY is set, sessionEnv asks the systemd user manager for its environment
 * and returns the session variables the process lacks, as NAME=value strings. getenv and show are
 * passed in as functions; systemdSessionEnv supplies the real ones. hasDisplay checks whether a
 * finished environment list names a display.
 */
#include "desktop/engine/session_env.hpp"

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <map>

#include "base/strings.hpp"
#include "desktop/engine/cli.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX gives no header

namespace qb::desktop {

namespace {

// These seven variables, and only these, are copied from the manager's environment.
constexpr std::array<std::string_view, 7> kSessionVars = {
    "DISPLAY",
    "WAYLAND_DISPLAY",
    "XAUTHORITY",
    "XDG_SESSION_TYPE",
    "XDG_CURRENT_DESKTOP",
    "XDG_RUNTIME_DIR",
    "DBUS_SESSION_BUS_ADDRESS",
};

constexpr std::chrono::seconds kShowTimeout{3};

// name → value of every usable line: quoted values ($'...', systemd's form for values with
// special characters) and empty ones are left out.
std::map<std::string, std::string, std::less<>> parsePairs(std::string_view text) {
  // Each line is trimmed and split at the first '=': "DISPLAY=:0" gives DISPLAY → ":0", while
  // "FOO=" and a line without '=' are skipped, and a repeated name keeps its later value.
  std::map<std::string, std::string, std::less<>> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = base::trimAsciiSpace(text.substr(0, nl));
    // A final line without a newline is still parsed.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = base::trimAsciiSpace(line.substr(0, eq));
    const std::string_view value = base::trimAsciiSpace(line.substr(eq + 1));
    if (name.empty() || value.empty() || value.starts_with("$'")) continue;
    out[std::string(name)] = std::string(value);
  }
  return out;
}

std::vector<std::string> processEnv() {
  std::vector<std::string> out;
  // The systemctl child gets a full copy of this process's environment.
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace

std::vector<std::string> sessionEnv(const std::function<std::string(std::string_view)>& getenv,
                                    const std::function<Result<std::string>()>& show) {
  // A process that already has a display, or no way to ask, gets nothing added.
  if (!getenv("DISPLAY").empty() || !getenv("WAYLAND_DISPLAY").empty() || !show) return {};
  auto text = show();
  if (!text) return {};
  const auto pairs = parsePairs(*text);
  // When systemd knows no display either, nothing is returned rather than a partial set.
  if (!pairs.contains("DISPLAY") && !pairs.contains("WAYLAND_DISPLAY")) return {};
  std::vector<std::string> out;
  for (std::string_view name : kSessionVars) {
    auto it = pairs.find(name);
    // Only variables the process lacks are added, so a value already set here wins.
    if (it != pairs.end() && getenv(name).empty())
      out.push_back(std::string(name) + "=" + it->second);
  }
  return out;
}

std::vector<std::string> systemdSessionEnv() {
  const auto getenv = [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return std::string(v ? v : "");
  };
  const auto show = []() -> Result<std::string> {
    // Only these two fixed paths are tried, not PATH, and the first executable one is used.
    for (const char* path : {"/usr/bin/systemctl", "/bin/systemctl"}) {
      if (::access(path, X_OK) != 0) continue;
      return runCliFor(kShowTimeout, path, "/", processEnv(), {"--user", "show-environment"});
    }
    return fail("systemctl not found");
  };
  return sessionEnv(getenv, show);
}

bool hasDisplay(const std::vector<std::string>& env) {
  for (const std::string& e : env) {
    const auto eq = e.find('=');
    // An entry such as "DISPLAY=" with an empty value does not count as a display.
    if (eq == std::string::npos || eq + 1 == e.size()) continue;
    const std::string_view name(e.data(), eq);
    if (name == "DISPLAY" || name == "WAYLAND_DISPLAY") return true;
  }
  return false;
}

}  // namespace qb::desktop
