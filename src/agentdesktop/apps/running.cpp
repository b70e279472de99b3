/*
 * Builds the list of running apps. Windows and bus registrations are grouped per process, or per
 * window class or bus name when the pid is unknown. Each group is then named from the desktop
 * entry that scores best against its window class, window name, bus name and /proc names, falling
 * back to those raw names. lookAtDesktop gathers the inputs and assembleRunningApps combines them,
 * with entryFor and entryScore picking the entry. readProcessNames is the /proc-backed way to fill
 * a ProcessLookup.
 */
#include "agentdesktop/apps/running.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "agentdesktop/world.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"
#include "base/text.hpp"

namespace qb::agentdesktop {
namespace {

// Both sides must be non-empty, so two missing names never count as the same.
bool sameName(std::string_view a, std::string_view b) {
  return !a.empty() && !b.empty() && normAppName(a) == normAppName(b);
}

// "mousepad" for "org.xfce.mousepad": ids in reverse-domain form end in the program's name.
std::string_view lastIdPart(std::string_view id) {
  // With no dot, rfind gives npos and the whole id is returned.
  const auto dot = id.rfind('.');
  return dot == std::string_view::npos ? id : id.substr(dot + 1);
}

// Scores 3 when StartupWMClass equals the window class or window name. Scores 2 when the id, or
// its last dotted part, equals the class, window name or bus name. Scores 1 when the entry's
// program is the process's program, else 0.
int entryScore(const DesktopEntry& e, const std::string& wmClass, const std::string& wmName,
               const std::string& busName, const ProcessNames& proc) {
  if (!e.startupWmClass.empty() &&
      (sameName(e.startupWmClass, wmClass) || sameName(e.startupWmClass, wmName)))
    return 3;
  for (const std::string* name : {&wmClass, &wmName, &busName}) {
    if (sameName(e.id, *name) || sameName(lastIdPart(e.id), *name)) return 2;
  }
  return programIs(e.program(), proc) ? 1 : 0;
}

// One app being assembled: its windows and bus registration share a key, and busName keeps the
// first bus name seen for it.
struct Group {
  std::string key;  // "pid:<n>", "class:<instance>/<class>" or "bus:<name>"
  RunningApp app;
  std::string busName;
};

// Linear search by key; a new key appends an empty group, so groups keep first-seen order. The
// reference is only good until the next call, which may reallocate the vector.
Group& groupFor(std::vector<Group>& groups, std::string key) {
  auto it = std::ranges::find(groups, key, &Group::key);
  if (it != groups.end()) return *it;
  groups.push_back({std::move(key), {}, {}});
  return groups.back();
}

}  // namespace

ProcessNames readProcessNames(int pid) {
  ProcessNames names;
  // Pid 0 or below has no /proc folder, so both names stay empty.
  if (pid <= 0) return names;
  const std::string dir = "/proc/" + std::to_string(pid);
  if (auto comm = base::readFile(dir + "/comm", 64, base::Links::kFollow)) {
    names.comm = base::toValidUtf8(base::trimAsciiSpace(*comm));
  }
  std::array<char, 4096> buf{};
  // readlink does not add a terminator; n is the length, and one byte of the buffer is held back.
  const ssize_t n = ::readlink((dir + "/exe").c_str(), buf.data(), buf.size() - 1);
  if (n > 0) {
    std::string_view exe(buf.data(), static_cast<std::size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";  // replaced by an update while running
    if (exe.ends_with(kDeleted)) exe.remove_suffix(kDeleted.size());
    // rfind of npos plus one wraps to 0, giving the whole string; "/usr/bin/mousepad" gives
    // "mousepad".
    names.exe = base::toValidUtf8(exe.substr(exe.rfind('/') + 1));
  }
  return names;
}

bool programIs(std::string_view program, const ProcessNames& proc) {
  if (program.empty()) return false;
  if (program == proc.exe) return true;
  // comm is the program name cut to 15 bytes by the kernel.
  constexpr std::size_t kCommMax = 15;
  // Example: program "gnome-system-monitor" (20 bytes) matches comm "gnome-system-mo" (15 bytes)
  // by prefix, while a comm shorter than 15 bytes must equal the program exactly.
  return !proc.comm.empty() &&
         (program == proc.comm || (proc.comm.size() == kCommMax && program.starts_with(proc.comm)));
}

const DesktopEntry* entryFor(std::span<const DesktopEntry> entries, const std::string& wmClass,
                             const std::string& wmName, const std::string& busName,
                             const ProcessNames& proc) {
  const DesktopEntry* best = nullptr;
  int bestScore = 0;
  for (const DesktopEntry& e : entries) {
    const int score = entryScore(e, wmClass, wmName, busName, proc);
    // best is set whenever bestScore is above 0, so it is only dereferenced after a first fit. On
    // an equal score, a shown entry replaces a NoDisplay one; otherwise the earlier entry keeps
    // its place.
    if (score > bestScore || (score == bestScore && score > 0 && best->noDisplay && !e.noDisplay)) {
      best = &e;
      bestScore = score;
    }
  }
  return best;
}

std::vector<RunningApp> assembleRunningApps(std::span<const a11y::AppInfo> busApps,
                                            std::span<const x11::WindowInfo> windows,
                                            std::span<const DesktopEntry> entries,
                                            const ProcessLookup& lookup) {
  std::vector<Group> groups;
  for (const x11::WindowInfo& w : windows) {
    Group& g = groupFor(
        groups, w.pid > 0 ? "pid:" + std::to_string(w.pid) : "class:" + w.wmName + "/" + w.wmClass);
    g.app.pid = w.pid;
    g.app.windows.push_back(w);
    g.app.focused = g.app.focused || w.focused;
  }
  for (const a11y::AppInfo& b : busApps) {
    // A bus app whose pid matches a window's joins that window's group. Without a pid, each bus
    // name gets its own group after the window groups.
    Group& g = groupFor(groups, b.pid > 0 ? "pid:" + std::to_string(b.pid) : "bus:" + b.name);
    g.app.pid = b.pid;
    g.app.accessible = true;
    if (g.busName.empty()) g.busName = b.name;
  }

  std::vector<RunningApp> apps;
  apps.reserve(groups.size());
  for (Group& g : groups) {
    RunningApp& app = g.app;
    std::string wmClass, wmName;
    // The first non-empty class and name across the group's windows are used for matching and
    // naming.
    for (const x11::WindowInfo& w : app.windows) {
      if (wmClass.empty()) wmClass = w.wmClass;
      if (wmName.empty()) wmName = w.wmName;
    }
    // The lookup is only asked for a known pid; otherwise both process names are empty.
    const ProcessNames proc = app.pid > 0 ? lookup(app.pid) : ProcessNames{};
    // The full program file name is preferred, since comm may be cut to 15 bytes.
    app.exe = !proc.exe.empty() ? proc.exe : proc.comm;
    if (const DesktopEntry* e = entryFor(entries, wmClass, wmName, g.busName, proc)) {
      app.name = e->name;
      app.bundleId = e->id;
      app.entryId = e->id;
    }
    // When no entry fits, the name is the first non-empty of bus name, window class, comm and
    // window name.
    for (const std::string* name :
         std::array<const std::string*, 4>{&g.busName, &wmClass, &proc.comm, &wmName}) {
      if (app.name.empty()) app.name = *name;
    }
    // bundleId falls back in its own order: window name, comm, bus name, then window class.
    for (const std::string* id :
         std::array<const std::string*, 4>{&wmName, &proc.comm, &g.busName, &wmClass}) {
      if (app.bundleId.empty()) app.bundleId = *id;
    }
    // Moving out of the group is fine because groups is dropped when the function returns.
    apps.push_back(std::move(app));
  }
  return apps;
}

std::expected<DesktopView, Failure> lookAtDesktop(World& world) {
  DesktopView view;
  auto bus = world.bus();
  // A missing accessibility bus (kNoA11yBus) is tolerated here. Any other bus failure, or a
  // failure listing its apps, is returned.
  if (bus) {
    auto apps = (*bus)->apps();
    if (!apps) return std::unexpected(std::move(apps.error()));
    view.busApps = std::move(*apps);
  } else if (bus.error().code != kNoA11yBus) {
    return std::unexpected(std::move(bus.error()));
  }
  auto display = world.display();
  if (!display) {
    // Having no display is only accepted when the bus was reached; with neither, the display's
    // failure is what comes back.
    if (display.error().code == kNoDisplay && bus) return view;
    return std::unexpected(std::move(display.error()));
  }
  auto windows = (*display)->windows();
  if (!windows) return std::unexpected(std::move(windows.error()));
  view.windows = std::move(*windows);
  return view;
}

}  // namespace qb::agentdesktop
