#include "schedule/scheduler.hpp"

#include <sys/stat.h>

namespace qb::schedule {
namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string Scheduler::unitPath() const {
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

Status Scheduler::appEnable(const std::string&, const std::string&) const {
  return fail("자동 실행을 지원하지 않는 운영체제 " + std::string(platform::osName(os)));
}
Status Scheduler::appStop() const { return {}; }
Status Scheduler::appDisable() const { return {}; }
bool Scheduler::appEnabled() const {
  if (os == Os::kLinux) return exists(unitPath());
  if (os == Os::kDarwin) return exists(agentPath());
  return false;
}

Scheduler newScheduler(Os os, std::string home,
                       std::function<std::string(std::string_view)> getenv) {
  Scheduler s;
  s.os = os;
  s.home = std::move(home);
  s.getenv = std::move(getenv);
  return s;
}

}  // namespace qb::schedule
