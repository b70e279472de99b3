/*
 * Lists, launches and closes desktop apps through an AppDesktop, which can look at bus apps and
 * X11 windows, activate a window and close one. Each tool parses its args, loads desktop entries
 * from the settings' directories and PATH, and matches running apps by identity. Launching first
 * brings forward a matching app that already has a window. Otherwise it resolves an installed
 * entry, refuses paths and this system's own programs, starts the program and polls look() until a
 * new window tied to the process or entry appears. Closing asks every window of the matching apps
 * to close, then waits for their processes to exit and for pid-less windows to vanish.
 */
#include "agentdesktop/apps/app_ops.hpp"

#include <limits.h>
#include <poll.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <boost/json/array.hpp>
#include <cstdlib>
#include <set>
#include <string_view>
#include <utility>

#include "agentdesktop/apps/launch.hpp"
#include "agentdesktop/args.hpp"
#include "agentdesktop/world.hpp"

namespace qb::agentdesktop {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The app's own callers clamp waits to this; a direct caller gets the same bound.
constexpr std::int64_t kMaxTimeoutMs = 45000;
// Used when args give no timeout; given values are capped, so 60000 becomes 45000.
constexpr std::int64_t kDefaultTimeoutMs = 10000;

// Programs that are this system itself: starting one would start a second engine or app.
constexpr std::array<std::string_view, 3> kOwnPrograms = {"agent-desktop", "quorbel-app",
                                                          "quorbel"};

std::expected<std::string, Failure> requiredApp(Args& args) {
  std::string app = args.str("app");
  // Argument errors from Args are reported ahead of a missing app.
  if (auto f = args.failure()) return std::unexpected(*f);
  if (app.empty())
    return std::unexpected(fail(kInvalidArgs,
                                "app is required: name the app as it is shown, by "
                                "its desktop entry id, or by its program name"));
  return app;
}

std::string inQuotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// poll with no descriptors serves as a millisecond sleep; zero or negative durations return at
// once.
void sleepFor(milliseconds d) {
  if (d.count() > 0) ::poll(nullptr, 0, static_cast<int>(d.count()));
}

json::object appJson(const RunningApp& app) {
  // Windows are reported as a count, not listed.
  return {{"name", app.name},       {"bundle_id", app.bundleId},
          {"pid", app.pid},         {"windows", app.windows.size()},
          {"focused", app.focused}, {"accessible", app.accessible}};
}

std::expected<std::vector<RunningApp>, Failure> runningApps(
    AppDesktop& desktop, const std::vector<DesktopEntry>& entries, const AppSettings& settings) {
  // One desktop look per call, with its failure passed on unchanged.
  auto view = desktop.look();
  if (!view) return std::unexpected(std::move(view.error()));
  return assembleRunningApps(view->busApps, view->windows, entries, settings.lookup);
}

Failure noRunningApp(std::string_view app) {
  return fail(kAppNotFound, "no running app named " + inQuotes(app) +
                                "; desktop_list_apps shows the running apps and desktop_launch "
                                "starts an installed one");
}

// The window to bring up: the one in front already, else the first one on screen.
const x11::WindowInfo& mainWindow(const RunningApp& app) {
  for (const auto& w : app.windows)
    if (w.focused) return w;
  for (const auto& w : app.windows)
    if (w.visible) return w;
  return app.windows.front();
}

// An installed entry for `query`: by shown name or desktop id first, else by program name,
// where the plainest command (fewest arguments) of an entry shown in menus wins, so
// "mousepad" starts the editor and not its settings dialog.
const DesktopEntry* findEntry(const std::vector<DesktopEntry>& entries, std::string_view query) {
  const std::string q = normAppName(query);
  for (const DesktopEntry& e : entries) {
    // An exact normalized name or id match wins outright, before program names are tried.
    if (normAppName(e.name) == q || normAppName(e.id) == q) return &e;
  }
  const DesktopEntry* best = nullptr;
  for (const DesktopEntry& e : entries) {
    if (normAppName(e.program()) != q) continue;
    // The pair compares noDisplay first, then argument count: for exec ["mousepad"] and
    // ["mousepad","--settings"], both shown in menus, the first wins.
    if (best == nullptr ||
        std::pair(e.noDisplay, e.exec.size()) < std::pair(best->noDisplay, best->exec.size()))
      best = &e;
  }
  // nullptr when neither name, id nor program matches.
  return best;
}

std::string realPath(const std::string& path) {
  std::array<char, PATH_MAX> buf{};
  // Falls back to the given path when realpath fails, so the comparison below still runs.
  return ::realpath(path.c_str(), buf.data()) != nullptr ? std::string(buf.data()) : path;
}

bool ownProgram(const DesktopEntry& entry, const std::string& path) {
  for (std::string_view own : kOwnPrograms) {
    if (normAppName(entry.program()) == own || normAppName(entry.name) == own ||
        normAppName(entry.id) == own)
      return true;
  }
  // Resolving both paths catches this executable reached through a symlink or another name.
  return realPath(path) == realPath("/proc/self/exe");
}

// A window that the launch brought up: of the started process, or of a running instance it
// handed over to (apps such as mousepad do), known by window class or program.
bool launchWindow(const x11::WindowInfo& w, pid_t pid, const DesktopEntry& entry,
                  const ProcessLookup& lookup) {
  // The started pid is the surest sign; name and class checks follow, and empty strings never
  // match.
  if (w.pid == pid) return true;
  auto same = [](std::string_view a, std::string_view b) {
    return !a.empty() && !b.empty() && normAppName(a) == normAppName(b);
  };
  const std::string program = entry.program();
  if (same(entry.startupWmClass, w.wmClass) || same(entry.startupWmClass, w.wmName) ||
      same(program, w.wmName) || same(program, w.wmClass))
    return true;
  // Last resort: the program of the process owning the window.
  return w.pid > 0 && programIs(program, lookup(w.pid));
}

Failure startedBut(Failure failure, const DesktopEntry& entry, pid_t pid) {
  failure.message =
      entry.name + " was started (pid " + std::to_string(pid) + "), but " + failure.message;
  // The process already runs, so whether the action took effect is not known.
  failure.delivery = kDeliveryUnknown;
  return failure;
}

json::object launchAnswer(std::string_view name, std::string_view bundleId, int pid, bool launched,
                          const x11::WindowInfo& w, bool focused) {
  return {{"app", name},          {"bundle_id", bundleId}, {"pid", pid},
          {"launched", launched}, {"window_id", w.id},     {"focused", focused}};
}

}  // namespace

std::expected<DesktopView, Failure> WorldDesktop::look() { return lookAtDesktop(world_); }

std::expected<void, Failure> WorldDesktop::activate(std::uint32_t xid, milliseconds wait) {
  auto display = world_.display();
  if (!display) return std::unexpected(std::move(display.error()));
  return (*display)->activate(xid, wait);
}

std::expected<void, Failure> WorldDesktop::close(std::uint32_t xid) {
  auto display = world_.display();
  if (!display) return std::unexpected(std::move(display.error()));
  return (*display)->close(xid);
}

AppSettings AppSettings::fromEngine() {
  AppSettings s;
  s.dirs = applicationDirs();
  const char* path = std::getenv("PATH");
  // PATH falls back to a default list when unset; HOME falls back to "/" when unset or not
  // absolute.
  s.pathList = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  s.env = appEnvironment();
  const char* home = std::getenv("HOME");
  s.home = home != nullptr && home[0] == '/' ? home : "/";
  return s;
}

Outcome listApps(AppDesktop& desktop, const AppSettings& settings,
                 const boost::json::object& args) {
  Args a(args);
  const std::string app = a.str("app");
  // app is an optional filter: without it every running app is listed, even if none is; with it,
  // no match is an error.
  if (auto f = a.failure()) return std::unexpected(*f);
  const std::vector<DesktopEntry> entries = loadDesktopEntries(settings.dirs, settings.pathList);
  auto running = runningApps(desktop, entries, settings);
  if (!running) return std::unexpected(std::move(running.error()));
  json::array list;
  for (const RunningApp& r : *running) {
    if (app.empty() || appMatches(app, r.identity())) list.push_back(appJson(r));
  }
  if (!app.empty() && list.empty()) return std::unexpected(noRunningApp(app));
  return Answer{json::object{{"apps", std::move(list)}}, {}};
}

Outcome launchApp(AppDesktop& desktop, const AppSettings& settings,
                  const boost::json::object& args) {
  Args a(args);
  const bool activate = a.flag("activate", true);
  // A zero or negative timeout still gets one look before the launch times out.
  const milliseconds timeout{std::min(a.integer("timeout", kDefaultTimeoutMs), kMaxTimeoutMs)};
  auto app = requiredApp(a);
  if (!app) return std::unexpected(std::move(app.error()));
  // Any slash or backslash is refused before any lookup, so nothing is ever started by path.
  if (app->find_first_of("/\\") != std::string::npos)
    return std::unexpected(fail(kPolicyDenied,
                                "desktop_launch starts installed apps by name, never a program "
                                "named by its path; give the app's name or desktop entry id"));

  const std::vector<DesktopEntry> entries = loadDesktopEntries(settings.dirs, settings.pathList);
  auto view = desktop.look();
  if (!view) return std::unexpected(std::move(view.error()));
  const auto running = assembleRunningApps(view->busApps, view->windows, entries, settings.lookup);
  // A matching app with a window is reused instead of started again; apps without windows fall
  // through to a new start, and launched is reported false.
  for (const RunningApp& r : running) {
    if (r.windows.empty() || !appMatches(*app, r.identity())) continue;
    const x11::WindowInfo& w = mainWindow(r);
    if (activate) {
      if (auto done = desktop.activate(w.xid, settings.activateWait); !done)
        return std::unexpected(std::move(done.error()));
    }
    // focused is reported true when activation was asked for and succeeded.
    return Answer{launchAnswer(r.name, r.bundleId, r.pid, false, w, activate || w.focused), {}};
  }

  const DesktopEntry* entry = findEntry(entries, *app);
  if (entry == nullptr)
    return std::unexpected(fail(kAppNotFound, "no installed app named " + inQuotes(*app) +
                                                  " (looked in " + joined(settings.dirs) + ")"));
  // The entry's first exec word is searched on PATH; an empty result means it was not found.
  const std::string path = findProgram(entry->exec.front(), settings.pathList);
  if (path.empty())
    return std::unexpected(fail(kActionFailed, entry->name + " cannot be started: its program " +
                                                   inQuotes(entry->exec.front()) +
                                                   " is not installed"));
  if (ownProgram(*entry, path))
    return std::unexpected(fail(kPolicyDenied, entry->name + " is part of this system itself and "
                                                             "is not started from here"));

  // Window ids present before the start are recorded, so an existing window of the same app is not
  // taken for the new one.
  std::set<std::uint32_t> before;
  for (const auto& w : view->windows) before.insert(w.xid);
  const auto started = Clock::now();
  auto pid = startApp({path, entry->exec, settings.env, settings.home});
  if (!pid)
    return std::unexpected(
        fail(kActionFailed, "could not start " + entry->name + ": " + pid.error().text()));

  const auto deadline = started + timeout;
  for (;;) {
    auto now = desktop.look();
    if (!now) return std::unexpected(startedBut(std::move(now.error()), *entry, *pid));
    for (const x11::WindowInfo& w : now->windows) {
      // A window counts only if it is new and tied to the launch by pid, class, name or program.
      if (before.contains(w.xid) || !launchWindow(w, *pid, *entry, settings.lookup)) continue;
      if (activate) {
        if (auto done = desktop.activate(w.xid, settings.activateWait); !done)
          return std::unexpected(startedBut(std::move(done.error()), *entry, *pid));
      }
      // The window's own pid is preferred, since a handed-over launch shows a window of another
      // process.
      return Answer{launchAnswer(entry->name, entry->id, w.pid > 0 ? w.pid : *pid, true, w,
                                 activate || w.focused),
                    {}};
    }
    // The deadline is checked after each scan and sleeps never pass it: with a 100 ms step and 250
    // ms left, the waits are 100, 100, then 50.
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    sleepFor(std::min(left, settings.step));
  }
  // processRuns tells a slow app from one that exited without a window.
  Failure late = fail(kTimeout, entry->name + " was started (pid " + std::to_string(*pid) + ") " +
                                    (processRuns(*pid) ? "but showed no window yet"
                                                       : "but ended without showing a window") +
                                    " within " + std::to_string(timeout.count()) +
                                    " ms; desktop_list_windows shows whether one came up later");
  // The program was started, so delivery is unknown, not failed.
  late.delivery = kDeliveryUnknown;
  return std::unexpected(std::move(late));
}

Outcome closeApp(AppDesktop& desktop, const AppSettings& settings,
                 const boost::json::object& args) {
  Args a(args);
  auto app = requiredApp(a);
  if (!app) return std::unexpected(std::move(app.error()));
  const std::vector<DesktopEntry> entries = loadDesktopEntries(settings.dirs, settings.pathList);
  auto running = runningApps(desktop, entries, settings);
  if (!running) return std::unexpected(std::move(running.error()));
  std::vector<RunningApp> targets;
  for (RunningApp& r : *running) {
    if (appMatches(*app, r.identity())) targets.push_back(std::move(r));
  }
  if (targets.empty()) return std::unexpected(noRunningApp(*app));
  // The name of the first match names all targets in messages.
  const std::string name = targets.front().name;

  // Windows without a known process are watched by their ids instead.
  std::vector<pid_t> pids;
  std::set<std::uint32_t> orphanWindows;
  bool asked = false;
  for (const RunningApp& r : targets) {
    // Only apps with windows are asked to quit, so only their pids are awaited.
    if (r.pid > 0 && !r.windows.empty()) pids.push_back(r.pid);
    for (const auto& w : r.windows) {
      // A failure on the first window means nothing was delivered; after any earlier close
      // request, delivery is unknown.
      if (auto done = desktop.close(w.xid); !done) {
        Failure f = std::move(done.error());
        if (asked) f.delivery = kDeliveryUnknown;
        return std::unexpected(std::move(f));
      }
      asked = true;
      // Windows of apps without a known pid are tracked by id instead.
      if (r.pid <= 0) orphanWindows.insert(w.xid);
    }
  }
  // No matching app had a window, so nothing was asked and nothing was delivered.
  if (!asked)
    return std::unexpected(
        unsupported(name +
                    " has no window to close, so it was left running; only apps with a window can "
                    "be asked to quit"));

  // The deadline is set once, so orphan polling only gets whatever time waitForExit leaves.
  const auto deadline = Clock::now() + settings.quitWait;
  // quit holds when waitForExit returns no pid still running.
  bool quit = waitForExit(pids, settings.quitWait).empty();
  while (quit && !orphanWindows.empty()) {
    auto view = desktop.look();
    // A failed look ends polling with orphans left, which is reported as not quitting.
    if (!view) break;
    // A window counts as closed once its id is missing from the window list.
    std::erase_if(orphanWindows, [&](std::uint32_t xid) {
      return std::ranges::none_of(view->windows,
                                  [xid](const x11::WindowInfo& w) { return w.xid == xid; });
    });
    if (orphanWindows.empty()) break;
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      quit = false;
      break;
    }
    sleepFor(std::min(left, settings.step));
  }
  if (!quit || !orphanWindows.empty()) {
    Failure f = fail(kActionFailed, name +
                                        " did not quit (it may be asking to save changes; take "
                                        "a desktop_snapshot to see)");
    f.delivery = kDeliveryUnknown;
    return std::unexpected(std::move(f));
  }
  json::array pidList;
  for (pid_t pid : pids) pidList.push_back(pid);
  // pids lists only the processes that were awaited, not pid-less apps.
  return Answer{json::object{{"app", name}, {"closed", true}, {"pids", std::move(pidList)}}, {}};
}

}  // namespace qb::agentdesktop
