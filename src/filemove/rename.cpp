/*
 * Renames a file, replacing the target, with retries chosen by the platform. On Windows
 * `renameWith` makes up to 8 attempts, sleeping 10, 20, …, 70 ms before attempts 2 to 8 (280 ms in
 * all). It stops early once the error means the source is gone. The reported error always
 * describes the last code.
 */
#include "filemove/rename.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

namespace qb::filemove {

Status renameWith(Os os, const RenameOps& ops, const std::string& from, const std::string& to) {
  const int attempts = os == Os::kWindows ? 8 : 1;
  int code = 0;
  for (int k = 1; k <= attempts; ++k) {
    if (k > 1) ops.sleep(std::chrono::milliseconds((k - 1) * 10));
    code = ops.tryRename(from, to);
    if (code == 0) return {};
    if (ops.sourceMissing(code)) break;
  }
  return fail("rename " + from + " " + to + ": " + ops.describe(code));
}

Status rename(const std::string& from, const std::string& to) {
  static const RenameOps kPosix{
      [](const std::string& a, const std::string& b) {
        return std::rename(a.c_str(), b.c_str()) == 0 ? 0 : errno;
      },
      [](int code) { return code == ENOENT; },
      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
      [](int code) { return std::string(std::strerror(code)); },
  };
  // Passes `Os::kLinux`, so this path makes a single `std::rename` attempt.
  return renameWith(Os::kLinux, kPosix, from, to);
}

}  // namespace qb::filemove
