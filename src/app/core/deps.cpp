#include "app/core/deps.hpp"

#include <filesystem>
#include <mutex>

#include "agent/check/checker.hpp"
#include "agent/run/paths.hpp"
#include "appfiles/dirs.hpp"
#include "appfiles/log.hpp"
#include "consts/consts.hpp"
#include "desktop/engine/extract.hpp"
#include "desktop/engine/payload.hpp"
#include "desktop/engine/session_env.hpp"
#include "devicename/devicename.hpp"
#include "link/http_client.hpp"
#include "manifest/manifest.hpp"
#include "recorder/recorder.hpp"
#include "schedule/scheduler.hpp"
#include "selfupdate/self.hpp"
#include "shell/open_gtk.hpp"
#include "texts/messages.hpp"

namespace qb {
namespace {

using Getenv = std::function<std::string(std::string_view)>;

// Development builds let tests shorten a few waits (the pairing poll, an engine's silence
// limit, a computer-control call), as they point the app at a service of their own; release builds
// ignore these.
std::chrono::milliseconds devMillis(const Getenv& getenv, const char* name) {
  const std::string v = getenv(name);
  if (v.empty() || v.size() > 6 || v.find_first_not_of("0123456789") != std::string::npos)
    return {};
  return std::chrono::milliseconds(std::stoi(v));
}

}  // namespace

std::string Deps::dir() const {
  if (!appDir.empty()) return appDir;
  return appfiles::appDir(os, home, [this](std::string_view n) { return getenv(n); });
}

void Deps::println(std::string_view text) const {
  std::string line(text);
  line += '\n';
  out(line);
}

void Deps::log(std::string_view text) const {
  std::shared_lock hold(*logMu);
  if (gone->load()) return;
  (void)appfiles::appendLog(dir(), text);
}

namespace {

// Where the engine comes from: the program a development build is told to use (or "none", to act
// as a build that carries no engine), else the payload this build carries, unpacked into the app
// folder on first use.
void desktopFor(Deps& d, const std::string& executable, const Getenv& getenv) {
  std::string devEngine;
  if constexpr (consts::kDevBuild) devEngine = getenv("QUORBEL_DESKTOP_ENGINE");
  if (devEngine == "none") {
    d.desktopAvail = false;
  } else if (!devEngine.empty()) {
    d.desktopAvail = true;
    d.desktopLocate = [devEngine]() -> Result<std::string> { return devEngine; };
  } else {
    d.desktopAvail = desktop::engineAvailable(d.os, executable, desktop::enginePayload());
    d.desktopLocate = [os = d.os, executable, dir = d.appDir + "/engine"] {
      return desktop::locateEngine(os, executable, dir, desktop::enginePayload());
    };
  }
  if (d.os == Os::kLinux) d.desktopSessionEnv = [] { return desktop::systemdSessionEnv(); };
  // Only macOS carries the recording helper; elsewhere there is no recorder at all.
  if (d.os == Os::kDarwin) {
    d.recLocate = [os = d.os, executable] { return recorder::locateHelper(os, executable); };
  }
}

}  // namespace

Deps newDeps(std::shared_ptr<platform::Platform> platform, std::string home) {
  std::string executable = platform->executablePath().value_or("");
  return newDepsAt(std::move(platform), std::move(home), std::move(executable));
}

Deps newDepsAt(std::shared_ptr<platform::Platform> platform, std::string home,
               std::string executable) {
  Deps d;
  d.os = platform->os();
  d.home = std::move(home);
  d.platform = std::move(platform);
  const Getenv getenv = [p = d.platform](std::string_view n) { return p->getenv(n); };
  d.lang = texts::detectLang(d.os, getenv);
  d.api = consts::apiBase([&](const std::string& n) { return getenv(n); });
  d.sched = std::make_shared<schedule::Scheduler>(schedule::newScheduler(d.os, d.home, getenv));
  d.sched->exec = schedule::execWith(
      [p = d.platform](const std::string& program, const std::vector<std::string>& args) {
        return p->runProgram(program, args, true);
      });
  d.appDir = appfiles::appDirFor(d.os, d.home, getenv, executable);

  auto self = std::make_shared<selfupdate::Self>();
  self->os = d.os;
  self->home = d.home;
  self->getenv = getenv;
  self->exe = [executable]() -> Result<std::string> {
    if (executable.empty()) return fail("실행 파일 경로를 알 수 없다");
    return executable;
  };
  self->arch = std::string(platform::kHostArch);
  const selfupdate::Runner run =
      [p = d.platform](const std::string& program, const std::vector<std::string>& args,
                       bool withStderr) { return p->runProgram(program, args, withStderr); };
  self->exec = selfupdate::execWith(run);
  self->out = selfupdate::outWith(run);
  self->current = std::string(consts::kVersion);
  self->names.dir = d.appDir;
  // Damaged keys stopped the program before this; a build without keys trusts no release.
  const consts::UpdateSource source =
      consts::updateSource([&](const std::string& n) { return getenv(n); });
  if (auto rules = manifest::rulesFor(source, std::string(consts::kVersion))) {
    self->http = std::make_shared<manifest::Client>(std::move(*rules), source.caFile);
  }
  d.self = std::move(self);

  if (d.os == Os::kLinux) d.openShell = shell::gtkOpener(d.appDir, getenv);
  // A window needs the shell and a display; a computer reached over SSH answers from its
  // terminal instead.
  d.canWindow = static_cast<bool>(d.openShell) &&
                (!getenv("DISPLAY").empty() || !getenv("WAYLAND_DISPLAY").empty()) &&
                !(consts::kDevBuild && getenv("QUORBEL_WINDOW") == "none");
  desktopFor(d, executable, getenv);
  d.http =
      std::make_shared<link::HttpClient>(link::HttpOptions{.timeout = std::chrono::seconds(20)});
  if constexpr (consts::kDevBuild) {
    // The page from a folder, so the front end can be tried without rebuilding the app.
    d.windowUI = getenv("QUORBEL_WINDOW_UI");
    d.pollEvery = devMillis(getenv, "QUORBEL_PAIR_POLL_MS");
    d.engineStall = devMillis(getenv, "QUORBEL_ENGINE_STALL_MS");
    d.desktopCallTimeout = devMillis(getenv, "QUORBEL_DESKTOP_CALL_TIMEOUT_MS");
    d.updateBusyRetry = devMillis(getenv, "QUORBEL_UPDATE_BUSY_RETRY_MS");
    // A sanitizer build is several times the size of a release: the update test's copy would
    // not fit the executable limit of a release.
    if (const std::string mib = getenv("QUORBEL_UPDATE_MAX_EXE_MIB");
        !mib.empty() && mib.size() <= 4 && mib.find_first_not_of("0123456789") == std::string::npos)
      d.self->maxExecutable = std::stoll(mib) * 1024 * 1024;
  }
  // Unpairing leaves no engine signed in to the app's folders. Failures are ignored: the
  // folders are removed right after.
  agent::Sys engines;
  engines.os = d.os;
  engines.home = d.home;
  engines.platform = d.platform;
  d.logoutClaude = [engines](const Context& ctx, const std::string& folder) {
    agent::Paths p;
    p.claude = folder;
    agent::logoutClaude(engines, ctx, p);
  };
  d.logoutCodex = [engines](const Context& ctx, const std::string& folder) {
    agent::Paths p;
    p.codex = folder;
    agent::logoutCodex(engines, ctx, p);
  };
  // The sweep's error carries only the system's message, never a file name or memo text.
  d.sweepRunPrompts = [](const Deps& self) {
    if (auto st = agent::newPaths(self.dir()).sweepRunPrompts(); !st) {
      self.log("run_prompt_sweep_failed: " + st.error().text());
    }
  };
  return d;
}

}  // namespace qb
