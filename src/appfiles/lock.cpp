#include "appfiles/lock.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/files.hpp"

namespace qb::appfiles {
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
  // Only a folder made here gets 0755; an existing app folder (or the folder a link points
  // to) keeps the mode its owner gave it.
  if (auto made = base::makeDirs(dir, 0755); !made)
    return fail(made.error().wrap("앱 폴더 만들기 실패"));
  auto fd = base::openRegular(dir + "/app.lock", O_RDWR | O_CREAT, 0644);
  if (!fd) return fail(fd.error());
  return fd->release();
}

// Whether process `pid` has app.lock (device `dev`, inode `ino`) open with a write lock on it.
// /proc/<pid>/fdinfo/<n> lists the locks taken through that descriptor, so a process that has
// the file open only to test the lock (a `status`) does not count.
bool holdsLock(long pid, dev_t dev, ino_t ino) {
  const std::string proc = "/proc/" + std::to_string(pid);
  DIR* fds = ::opendir((proc + "/fd").c_str());
  if (!fds) return false;
  bool holds = false;
  while (const dirent* entry = ::readdir(fds)) {
    const std::string_view name = entry->d_name;
    if (name.empty() || name.front() == '.') continue;
    struct stat st {};
    if (::stat((proc + "/fd/" + std::string(name)).c_str(), &st) != 0) continue;
    if (st.st_dev != dev || st.st_ino != ino) continue;
    auto info = base::readFile(proc + "/fdinfo/" + std::string(name), 64 * 1024);
    if (info && info->find("WRITE") != std::string::npos &&
        info->find("lock:") != std::string::npos) {
      holds = true;
      break;
    }
  }
  ::closedir(fds);
  return holds;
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

Result<AppLock> tryAppLock(const std::string& dir) {
  auto fd = openLockFile(dir);
  if (!fd) return std::unexpected(fd.error());
  struct flock fl = wholeFile(F_WRLCK);
  if (::fcntl(*fd, F_OFD_SETLK, &fl) == 0) return AppLock(*fd);
  int err = errno;
  ::close(*fd);
  if (err == EAGAIN || err == EACCES) return AppLock();
  return fail(std::string("app.lock 잠그기 실패: ") + std::strerror(err));
}

bool appLockHeld(const std::string& dir) {
  auto fd = base::openRegular(dir + "/app.lock", O_RDWR);
  if (!fd) return false;
  struct flock fl = wholeFile(F_WRLCK);
  return ::fcntl(fd->get(), F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

long appLockHolder(const std::string& dir, long hint) {
  struct stat lock {};
  if (::lstat((dir + "/app.lock").c_str(), &lock) != 0 || !S_ISREG(lock.st_mode)) return 0;
  const long self = static_cast<long>(::getpid());
  if (hint > 0 && hint != self && holdsLock(hint, lock.st_dev, lock.st_ino)) return hint;
  DIR* procs = ::opendir("/proc");
  if (!procs) return 0;
  long found = 0;
  while (const dirent* entry = ::readdir(procs)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self || pid == hint) continue;
    if (holdsLock(pid, lock.st_dev, lock.st_ino)) {
      found = pid;
      break;
    }
  }
  ::closedir(procs);
  return found;
}

}  // namespace qb::appfiles
