/*
 * Writes, reads and decodes the process id kept in app.pid, and tests whether a given process id
 * still exists.
 */
#include "appfiles/pid.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <filesystem>

#include "base/files.hpp"

namespace qb::appfiles {

bool pidAlive(long pid) {
  // Zero and negative ids are refused because kill with them would signal process groups rather
  // than one process.
  if (pid <= 0) return false;
  // Signal 0 checks existence and permission only; EPERM means it exists under another user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

Status writePid(const std::string& dir, long pid) {
  if (auto made = base::makeDirs(dir, 0755); !made) return made;
  return base::writeAtomic(dir + "/app.pid", std::to_string(pid) + "\n", 0644);
}

long readPid(const std::string& dir) {
  auto text = base::readFile(dir + "/app.pid", 64);
  // A missing or unreadable file reads as 0, the same value as a file holding no process.
  if (!text) return 0;
  return decodePid(*text);
}

long decodePid(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  long pid = 0;
  // from_chars accepts a leading minus, so "-5" decodes to -5. Trailing text such as "12x" and
  // values too large for long both yield 0.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return pid;
}

}  // namespace qb::appfiles
