/*
 * Answers file checks through stat(2) and access(2), links followed.
 */
#include "platform/posix/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace qb::platform::posix {

std::optional<FileInfo> statFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Keeps the permission, setuid, setgid and sticky bits (07777) and drops the file-type bits.
  return FileInfo{S_ISDIR(st.st_mode), static_cast<std::uint32_t>(st.st_mode & 07777)};
}

bool canExecute(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

}  // namespace qb::platform::posix
