/*
 * Registers, stops, removes and detects the app's autostart entry with each system's own tool:
 * schtasks with a task document on Windows, launchctl with a launch agent file on macOS, and
 * systemctl with a user unit file on Linux. Every program call goes through the injected exec and
 * every pause through sleep, so newScheduler's defaults can be replaced. Documents are written to
 * disk before the tool is called. On macOS and Linux the file's presence is what appEnabled reads,
 * so a failed enable deletes it again; on Windows schtasks is asked, and the written document is
 * always deleted. appDisable treats an entry that is already gone as done.
 */
#include "schedule/scheduler.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#ifndef _WIN32
#include <pwd.h>
#endif

#include "base/files.hpp"
#include "platform/look_path.hpp"

namespace qb::schedule {
namespace {

constexpr std::string_view kLaunchctl = "/bin/launchctl";
constexpr std::string_view kSystemctl = "systemctl";
constexpr int kBootstrapAttempts = 3;
constexpr std::chrono::milliseconds kBootstrapBackoff{500};

bool exists(const std::string& path) { return base::fileKind(path) != base::FileKind::kMissing; }

// A file that is already gone counts as removed: undoing or unregistering twice is not a fault.
Status removeFile(const std::string& path) {
  // errno is read only after remove has failed, so a value left from an earlier call cannot turn a
  // success into an error.
  if (std::remove(path.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(base::errnoError("remove", path));
}

Status writeDocument(const std::string& path, std::string_view bytes) {
  // The parent folder is created first, as the LaunchAgents or systemd/user folder may not exist
  // yet; the document is then replaced atomically, readable by everyone.
  if (auto made = base::makeDirs(platform::parentDir(platform::kHostOs, path), 0755); !made)
    return made;
  return base::writeAtomic(path, bytes, 0644);
}

// schtasks arguments around the task name; each is its own argv entry, so the blank in the
// name needs no quoting.
std::vector<std::string> taskArgs(std::initializer_list<std::string_view> before,
                                  std::initializer_list<std::string_view> after = {}) {
  std::vector<std::string> args(before.begin(), before.end());
  args.emplace_back("/TN");
  args.emplace_back(kTaskName);
  args.insert(args.end(), after.begin(), after.end());
  return args;
}

std::string accountName(Os os, const std::function<std::string(std::string_view)>& getenv) {
  if (os == Os::kWindows) {
    if (!getenv) return {};
    const std::string name = getenv("USERNAME");
    if (name.empty()) return {};
    std::string domain = getenv("USERDOMAIN");
    if (domain.empty()) domain = getenv("COMPUTERNAME");
    // DOMAIN\name when a domain or computer name is known, otherwise the bare name.
    return domain.empty() ? name : domain + "\\" + name;
  }
#ifdef _WIN32
  return {};
#else
  // Starts from the size the system suggests (1024 when it gives none) and doubles on ERANGE; from
  // 1024 it stops growing at 1 MiB after ten doublings, and any other failure gives an empty name.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 1024);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    const int err = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    if (err == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    return err == 0 && found && found->pw_name ? std::string(found->pw_name) : std::string();
  }
#endif
}

int userId(Os os) {
#ifdef _WIN32
  (void)os;
  return -1;
#else
  return os == Os::kWindows ? -1 : static_cast<int>(::getuid());
#endif
}

}  // namespace

std::string Scheduler::unitPath() const {
  // With home /home/u and XDG_CONFIG_HOME unset, this is /home/u/.config/systemd/user/ followed by
  // the unit name.
  std::string config = getenv ? getenv("XDG_CONFIG_HOME") : std::string();
  if (config.empty()) config = home + "/.config";
  return config + "/systemd/user/" + std::string(kUnitName);
}

std::string Scheduler::agentPath() const {
  return home + "/Library/LaunchAgents/" + std::string(kAgentLabel) + ".plist";
}

std::string Scheduler::schtasks() const {
  std::string root = getenv ? getenv("SystemRoot") : std::string();
  if (root.empty()) root = "C:\\Windows";
  return root + "\\System32\\schtasks.exe";
}

Status Scheduler::appEnable(const std::string& executable, const std::string& appDir) const {
  switch (os) {
    case Os::kWindows: {
      // The task document lives on this machine's file system, so its path follows this
      // machine's separator rules.
      const std::string path = platform::joinPath(platform::kHostOs, appDir, "task.xml");
      if (auto written = writeDocument(path, utf16leWithBom(taskXml(executable, user))); !written)
        return written;
      // /F overwrites a task of the same name, and the task is run at once only if creation
      // worked.
      Status r = exec(schtasks(), taskArgs({"/Create", "/F"}, {"/XML", path}));
      if (r) r = exec(schtasks(), taskArgs({"/Run"}));
      (void)removeFile(path);
      // The temporary document is deleted whatever the outcome, and r carries the first failure.
      return r;
    }
    case Os::kDarwin: {
      const std::string path = agentPath();
      if (auto written = writeDocument(path, agentPlist(executable, appDir)); !written)
        return written;
      const std::string domain = "gui/" + std::to_string(uid);
      // A previous registration still loaded would make the bootstrap fail.
      (void)exec(std::string(kLaunchctl), {"bootout", domain + "/" + std::string(kAgentLabel)});
      Status r;
      // Right after a bootout, launchd may still be tearing the old job down and refuse the
      // new one for a moment.
      for (int attempt = 1; attempt <= kBootstrapAttempts; ++attempt) {
        r = exec(std::string(kLaunchctl), {"bootstrap", domain, path});
        if (r) return r;
        // Waits 500 ms after the first failure and 1000 ms after the second; the third failure
        // returns without waiting, 1.5 s of pauses in all.
        if (attempt < kBootstrapAttempts) sleep(kBootstrapBackoff * attempt);
      }
      (void)removeFile(path);
      // Deleting the plist on failure keeps appEnabled, which only checks the file, from reporting
      // an agent that never loaded.
      return r;
    }
    case Os::kLinux: {
      const std::string path = unitPath();
      if (auto written = writeDocument(path, unitText(executable)); !written) return written;
      Status r = exec(std::string(kSystemctl), {"--user", "daemon-reload"});
      if (r)
        r = exec(std::string(kSystemctl), {"--user", "enable", "--now", std::string(kUnitName)});
      // As on macOS, the unit file is removed on failure because appEnabled reads its presence.
      if (!r) (void)removeFile(path);
      return r;
    }
  }
  return fail("자동 실행을 지원하지 않는 운영체제 " + std::string(platform::osName(os)));
}

Status Scheduler::appStop() const {
  switch (os) {
    case Os::kWindows:
      return exec(schtasks(), taskArgs({"/End"}));
    case Os::kDarwin:
      return exec(std::string(kLaunchctl),
                  {"bootout", "gui/" + std::to_string(uid) + "/" + std::string(kAgentLabel)});
    case Os::kLinux:
      // Without our unit file the service of that name is not ours to stop.
      if (!appEnabled()) return {};
      return exec(std::string(kSystemctl), {"--user", "stop", std::string(kUnitName)});
  }
  return {};
}

Status Scheduler::appDisable() const {
  switch (os) {
    case Os::kWindows:
      if (!appEnabled()) return {};
      return exec(schtasks(), taskArgs({"/Delete", "/F"}));
    case Os::kDarwin:
      (void)appStop();
      // appStop's result is ignored, so an agent that is not loaded still has its file removed; a
      // missing file counts as success.
      return removeFile(agentPath());
    case Os::kLinux: {
      if (!appEnabled()) return {};
      (void)exec(std::string(kSystemctl), {"--user", "disable", "--now", std::string(kUnitName)});
      // The disable step's outcome is ignored; the result is the file removal, and the
      // daemon-reload afterwards makes the manager drop the deleted unit.
      Status removed = removeFile(unitPath());
      (void)exec(std::string(kSystemctl), {"--user", "daemon-reload"});
      return removed;
    }
  }
  return {};
}

bool Scheduler::appEnabled() const {
  switch (os) {
    case Os::kWindows:
      // Any failure of the query, including schtasks failing to start, counts as not registered.
      return static_cast<bool>(exec(schtasks(), taskArgs({"/Query"})));
    case Os::kDarwin:
      return exists(agentPath());
    case Os::kLinux:
      return exists(unitPath());
  }
  return false;
}

Scheduler newScheduler(Os os, std::string home,
                       std::function<std::string(std::string_view)> getenv) {
  Scheduler s;
  s.os = os;
  s.home = std::move(home);
  s.getenv = std::move(getenv);
  s.uid = userId(os);
  s.user = accountName(os, s.getenv);
  // Until the app hands over its program runner, every step fails as a program that could not
  // start, rather than the registrar calling nothing.
  s.exec = [](const std::string& program, const std::vector<std::string>&) -> Status {
    return fail("시스템 프로그램을 실행할 수 없다: " + program);
  };
  s.now = [] { return std::chrono::system_clock::now(); };
  s.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return s;
}

}  // namespace qb::schedule
