/*
 * Marker files in the app folder: another process writes an empty open-window request that the
 * running app takes, and a Windows-only marker records the first window close.
 */
#include "app/window/markers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "appfiles/lock.hpp"
#include "base/files.hpp"
#include "link/token.hpp"

namespace qb {
namespace {

constexpr const char* kOpenWindow = "/open-window";
constexpr const char* kCloseHintShown = "/close-hint-shown";

}  // namespace

Status requestWindow(const std::string& appDir) {
  return base::writeAtomic(appDir + kOpenWindow, "", 0600);
}

// A successful unlink consumes the request, so each written request is taken at most once.
bool takeWindowRequest(const std::string& appDir) {
  return ::unlink((appDir + kOpenWindow).c_str()) == 0;
}

// Writes the request only when a non-empty pairing token exists and the app lock is held.
bool askOpenWindow(const std::string& appDir) {
  auto token = link::readToken(appDir);
  if (!token || token->empty() || !appfiles::appLockHeld(appDir)) return false;
  return static_cast<bool>(requestWindow(appDir));
}

bool takeCloseHint(platform::Os os, const std::string& appDir) {
  if (os != platform::Os::kWindows) return false;
  // Creating it exclusively makes "the first close" hold across processes and restarts.
  const int fd = ::open((appDir + kCloseHintShown).c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace qb
