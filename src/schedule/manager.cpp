#include <sys/stat.h>
#include <unistd.h>

#include "schedule/scheduler.hpp"

namespace qb::schedule {
namespace {

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isSocket(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

bool Scheduler::canRegister() const {
  if (os != Os::kLinux) return true;
  // systemd's own test for having booted the system.
  if (!isDir(root + "/run/systemd/system")) return false;
  std::string runtime = getenv ? getenv("XDG_RUNTIME_DIR") : std::string();
  if (runtime.empty()) runtime = root + "/run/user/" + std::to_string(::getuid());
  return isSocket(runtime + "/systemd/private");
}

}  // namespace qb::schedule
