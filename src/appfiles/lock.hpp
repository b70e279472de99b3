#pragma once
// The single-instance lock `app.lock`: one long-running app per user.

#include <string>

#include "base/error.hpp"

namespace qb::appfiles {

// Holds the lock while alive. The lock lives on the open file, so a crashed holder frees it.
class AppLock {
 public:
  AppLock() = default;
  AppLock(AppLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  AppLock& operator=(AppLock&& other) noexcept;
  AppLock(const AppLock&) = delete;
  AppLock& operator=(const AppLock&) = delete;
  ~AppLock() { release(); }

  bool acquired() const { return fd_ >= 0; }
  void release();

 private:
  friend Result<AppLock> tryAppLock(const std::string& dir);
  explicit AppLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Not acquired (and no error) when another process holds the lock.
Result<AppLock> tryAppLock(const std::string& dir);
// True when another process holds the lock; false on any error.
bool appLockHeld(const std::string& dir);
// The id of the other process that holds the lock, 0 when none can be found. The lock itself
// names no owner, so the processes of this user are searched for it; `hint` (the pid file's
// value) is tried first. A pid file that is stale, missing or unreadable therefore never
// leads to the wrong process.
long appLockHolder(const std::string& dir, long hint = 0);

}  // namespace qb::appfiles
