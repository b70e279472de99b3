/*
 * Decides whether autostart registration can work here; only Linux is checked, by systemd's boot
 * marker and the user manager's private socket.
 */
#include <unistd.h>

#include "base/files.hpp"
#include "schedule/scheduler.hpp"

namespace qb::schedule {
bool Scheduler::canRegister() const {
  if (os != Os::kLinux) return true;
  // systemd's own test for having booted the system.
  if (base::fileKind(root + "/run/systemd/system") != base::FileKind::kFolder) return false;
  std::string runtime = getenv ? getenv("XDG_RUNTIME_DIR") : std::string();
  // Without XDG_RUNTIME_DIR, the usual per-user runtime folder is tried.
  if (runtime.empty()) runtime = root + "/run/user/" + std::to_string(::getuid());
  return base::fileKind(runtime + "/systemd/private") == base::FileKind::kSocket;
}

}  // namespace qb::schedule
