#include "state/lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace qb::state {
namespace {

// Open-file-description locks: exclusive, tied to the open file (so a crash frees them), and
// testable with F_OFD_GETLK without taking them, so `status` never makes a starting app think
// another instance runs.
struct flock wholeFile(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  return fl;
}

Result<int> openLockFile(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("앱 폴더 만들기 실패: " + dir + ": " + ec.message());
  ::chmod(dir.c_str(), 0755);
  std::string path = dir + "/app.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail("open " + path + ": " + std::strerror(errno));
  return fd;
}

}  // namespace

AppLock& AppLock::operator=(AppLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void AppLock::release() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Result<AppLock> TryAppLock(const std::string& dir) {
  auto fd = openLockFile(dir);
  if (!fd) return std::unexpected(fd.error());
  struct flock fl = wholeFile(F_WRLCK);
  if (::fcntl(*fd, F_OFD_SETLK, &fl) == 0) return AppLock(*fd);
  int err = errno;
  ::close(*fd);
  if (err == EAGAIN || err == EACCES) return AppLock();
  return fail(std::string("app.lock 잠그기 실패: ") + std::strerror(err));
}

bool AppLockHeld(const std::string& dir) {
  std::string path = dir + "/app.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock fl = wholeFile(F_WRLCK);
  bool held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

}  // namespace qb::state
