#include "app/deps.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>

#include "agent/checker.hpp"
#include "agent/paths.hpp"
#include "app/open_url.hpp"
#include "consts/consts.hpp"
#include "devicename/devicename.hpp"
#include "installcode/installcode.hpp"
#include "link/http_client.hpp"
#include "machineid/machineid.hpp"
#include "schedule/scheduler.hpp"
#include "selfupdate/self.hpp"
#include "state/dirs.hpp"
#include "state/log.hpp"
#include "ui/messages.hpp"

extern char** environ;

namespace qb {
namespace {

std::string readEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

std::vector<std::string> allEnv() {
  std::vector<std::string> out;
  for (char** e = ::environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

void writeStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

bool readStdinLine(std::string& line) { return static_cast<bool>(std::getline(std::cin, line)); }

// Development builds let tests shorten a few waits (the pairing poll, an engine's silence
// limit), as they point the app at a service of their own; release builds ignore these.
std::chrono::milliseconds devMillis(const Getenv& getenv, const char* name) {
  const std::string v = getenv(name);
  if (v.empty() || v.size() > 6 || v.find_first_not_of("0123456789") != std::string::npos) return {};
  return std::chrono::milliseconds(std::stoi(v));
}

}  // namespace

std::string executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::string deps::dir() const {
  if (!appDir.empty()) return appDir;
  return state::AppDir(osName, home, getenv);
}

void deps::println(std::string_view text) const {
  std::string line(text);
  line += '\n';
  out(line);
}

void deps::log(std::string_view text) const {
  std::shared_lock hold(*logMu);
  if (gone->load()) return;
  (void)state::AppendLog(dir(), text);
}

deps newDeps(std::string os, std::string home, Getenv getenv) {
  return newDepsAt(std::move(os), std::move(home), std::move(getenv), executablePath());
}

deps newDepsAt(std::string os, std::string home, Getenv getenv, std::string executable) {
  deps d;
  d.osName = std::move(os);
  d.home = std::move(home);
  d.getenv = getenv ? std::move(getenv) : Getenv(readEnv);
  d.environ = allEnv;
  d.lang = ui::DetectLang(d.osName, d.getenv);
  d.api = consts::ApiBase([&](const std::string& n) { return d.getenv(n); });
  d.out = writeStdout;
  d.sched = schedule::New(d.osName, d.home, d.getenv);
  d.appDir = state::AppDirFor(d.osName, d.home, d.getenv, executable);

  auto self = std::make_shared<selfupdate::Self>();
  self->OS = d.osName;
  self->Home = d.home;
  self->Getenv = d.getenv;
  self->Exe = [executable]() -> Result<std::string> {
    if (executable.empty()) return fail("실행 파일 경로를 알 수 없다");
    return executable;
  };
  self->Current = std::string(consts::kVersion);
  self->names.Dir = d.appDir;
  d.self = std::move(self);

  d.message = [lang = d.lang](std::string_view text) {
    // Only a console this process allocated itself (Windows) waits for Enter.
    ui::Console console(lang, writeStdout, readStdinLine, false);
    console.Message(text);
    console.Close();
  };
  // This build carries no window shell, so the person answers from a terminal.
  d.canWindow = false;
  d.stdinTTY = [] { return ::isatty(STDIN_FILENO) == 1; };
  d.restart = [](const std::string&) -> Status { return {}; };
  d.notify = [](std::string_view) {};
  d.http = std::make_shared<link::HttpClient>(link::HttpOptions{.timeout = std::chrono::seconds(20)});
  d.open = [os = d.osName, home = d.home, getenv = d.getenv, environ = d.environ](const std::string& url) {
    return openURL(os, home, getenv("PATH"), environ(), url);
  };
  d.inviteCode = [os = d.osName, executable] {
    installcode::Sys sys;
    sys.executablePath = [executable]() -> Result<std::string> {
      if (executable.empty()) return fail("실행 파일 경로를 알 수 없다");
      return executable;
    };
    return installcode::Find(os, sys).value_or("");
  };
  if constexpr (consts::kDevBuild) {
    d.pollEvery = devMillis(d.getenv, "QUORBEL_PAIR_POLL_MS");
    d.engineStall = devMillis(d.getenv, "QUORBEL_ENGINE_STALL_MS");
  }
  d.deviceName = [os = d.osName] { return devicename::Pick(os, devicename::Read(os, devicename::SystemSys())); };
  d.machineID = [os = d.osName, appDir = d.appDir] {
    return machineid::Get(appDir, [&] { return machineid::Read(os, machineid::SystemSys()); });
  };
  // Unpairing leaves no engine signed in to the app's folders. Failures are ignored: the
  // folders are removed right after.
  agent::Sys engines;
  engines.OS = d.osName;
  engines.Home = d.home;
  engines.Getenv = d.getenv;
  engines.Environ = d.environ;
  d.logoutClaude = [engines](const Context& ctx, const std::string& folder) {
    agent::Paths p;
    p.Claude = folder;
    agent::LogoutClaude(engines, ctx, p);
  };
  d.logoutCodex = [engines](const Context& ctx, const std::string& folder) {
    agent::Paths p;
    p.Codex = folder;
    agent::LogoutCodex(engines, ctx, p);
  };
  // The sweep's error carries only the system's message, never a file name or memo text.
  d.sweepRunPrompts = [](const deps& self) {
    if (auto st = agent::NewPaths(self.dir()).SweepRunPrompts(); !st) {
      self.log("run_prompt_sweep_failed: " + st.error().text());
    }
  };
  return d;
}

void prodHooks(deps& d) {
  // Computer-control hooks exist on Windows and macOS only; Linux reads the session itself.
  (void)d;
}

}  // namespace qb
