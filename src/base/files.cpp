#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/unique_fd.hpp"

namespace qb::base {
namespace {

using Fd = UniqueFd;

std::string parent_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status write_all(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error("write", path));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status write_temp(const std::string& tmp, std::string_view bytes, mode_t mode) {
  // O_NOFOLLOW: a symlink planted at the temporary name must not redirect the write.
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return fail(errno_error("open", tmp));
  // The umask must not decide who may read a token file, so the mode is set explicitly.
  if (::fchmod(fd.get(), mode) != 0) return fail(errno_error("chmod", tmp));
  if (auto st = write_all(fd.get(), bytes, tmp); !st) return st;
  if (::fsync(fd.get()) != 0) return fail(errno_error("fsync", tmp));
  if (::close(fd.release()) != 0) return fail(errno_error("close", tmp));
  return {};
}

}  // namespace

Error errno_error(std::string_view op, std::string_view path, int err) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(std::strerror(err));
  return err == ENOENT ? Error(std::move(text), not_found) : Error(std::move(text));
}

Error errno_error(std::string_view op, std::string_view path) {
  return errno_error(op, path, errno);
}

Status write_atomic(const std::string& path, std::string_view bytes, mode_t mode,
                    const std::string& temp_path) {
  const std::string tmp =
      temp_path.empty() ? path + "." + std::to_string(::getpid()) + ".tmp" : temp_path;
  auto st = write_temp(tmp, bytes, mode);
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = fail(errno_error("rename", tmp));
  if (!st) {
    const int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    return st;
  }
  // Make the rename itself durable. Some file systems refuse fsync on a folder; the new
  // content is in place either way, so that is not reported.
  const std::string dir = parent_of(path);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<std::string> read_file(const std::string& path, std::size_t max_bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(errno_error("open", path));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(errno_error("stat", path));
  if (S_ISDIR(info.st_mode)) return fail(errno_error("read", path, EISDIR));
  std::string out;
  if (info.st_size > 0) out.reserve(std::min<std::size_t>(info.st_size, max_bytes));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error("read", path));
    }
    if (n == 0) return out;
    // The size from stat may be stale (the file can grow while read), so the limit is checked
    // on what is actually read.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      return fail(
          Error("read " + path + ": file too large (limit " + std::to_string(max_bytes) + " bytes)",
                too_large));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Status make_dirs(const std::string& path, mode_t mode) {
  if (path.empty()) return fail(errno_error("mkdir", path, ENOENT));
  // Walk from the root so each missing component is created with the mode given.
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    const std::string part = path.substr(0, pos);
    if (part.empty() || part.back() == '/') continue;
    if (::mkdir(part.c_str(), mode) == 0) {
      if (::chmod(part.c_str(), mode) != 0) return fail(errno_error("chmod", part));
      continue;
    }
    if (errno != EEXIST) return fail(errno_error("mkdir", part));
    struct stat info {};
    if (::stat(part.c_str(), &info) != 0) return fail(errno_error("stat", part));
    if (!S_ISDIR(info.st_mode)) return fail(errno_error("mkdir", part, ENOTDIR));
  }
  return {};
}

}  // namespace qb::base
