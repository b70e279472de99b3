#pragma once
// The apps running on the desktop: those registered on the accessibility bus together with the
// processes that own top-level windows, one entry per process, each named the way a person
// would name it (its desktop entry's Name when one fits).

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agentdesktop/a11y/bus.hpp"
#include "agentdesktop/answer.hpp"
#include "agentdesktop/apps/desktop_entries.hpp"
#include "agentdesktop/apps/match.hpp"
#include "agentdesktop/x11/display.hpp"

namespace qb::agentdesktop {

class World;

// What /proc says of a process: its short name and its program file's name.
struct ProcessNames {
  std::string comm;  // /proc/<pid>/comm (at most 15 bytes)
  std::string exe;   // file name of /proc/<pid>/exe; empty when not readable
};
using ProcessLookup = std::function<ProcessNames(int pid)>;
ProcessNames readProcessNames(int pid);

struct RunningApp {
  std::string name;
  std::string bundleId;
  std::string exe;  // program file name, else comm
  int pid = 0;      // 0 for windows and bus apps whose process is not known
  std::vector<x11::WindowInfo> windows;
  bool focused = false;
  bool accessible = false;  // registered on the accessibility bus
  std::string entryId;      // the desktop entry it was named after; empty when none fits

  AppIdentity identity() const { return {name, bundleId, exe}; }
};

// The desktop entry that describes a process best: one whose StartupWMClass is its window
// class, else whose desktop id is its window class or toolkit name, else whose Exec program is
// its program. Ties go to an entry shown in menus. Null when none fits.
// Whether the process is running `program` (a file name).
bool programIs(std::string_view program, const ProcessNames& proc);

const DesktopEntry* entryFor(std::span<const DesktopEntry> entries, const std::string& wmClass,
                             const std::string& wmName, const std::string& busName,
                             const ProcessNames& proc);

// Puts the bus's apps and the windows together, one app per process (windows without a
// process are grouped by their window class, bus apps without one stand alone), in the order
// the windows are listed, bus-only apps after.
std::vector<RunningApp> assembleRunningApps(std::span<const a11y::AppInfo> busApps,
                                            std::span<const x11::WindowInfo> windows,
                                            std::span<const DesktopEntry> entries,
                                            const ProcessLookup& lookup);

// What the desktop shows now. A missing accessibility bus or display counts as showing
// nothing, so either one alone still answers; without both there is nothing to look at and
// the display's failure is returned.
struct DesktopView {
  std::vector<a11y::AppInfo> busApps;
  std::vector<x11::WindowInfo> windows;
};
std::expected<DesktopView, Failure> lookAtDesktop(World& world);

}  // namespace qb::agentdesktop
