#include "link/token.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qb::link {
namespace {

namespace fs = std::filesystem;

// A token is short; anything larger than this is not a token file we wrote.
constexpr std::size_t kMaxTokenFile = 64 * 1024;

Error sys_error(std::string_view op, const fs::path& path, int err) {
  return Error(std::string(op) + " " + path.string() + ": " + std::strerror(err));
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Creates `dir` and any missing parents with mode 0700.
Status make_private_dirs(const fs::path& dir) {
  fs::path at;
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return std::unexpected(sys_error("mkdir", at, errno));
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(sys_error("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(sys_error("mkdir", dir, ENOTDIR));
  return {};
}

Status write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sys_error("write", path, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes the temporary file; the caller removes it when this fails.
Status write_temp(const fs::path& tmp, std::string_view token) {
  // O_NOFOLLOW: a planted symlink must not redirect the token elsewhere.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(sys_error("open", tmp, errno));
  std::string content(token);
  content += '\n';
  Status st = write_all(fd, content, tmp);
  // The create mode is filtered by the umask and ignored for an existing file; set it outright.
  if (st && ::fchmod(fd, 0600) != 0) st = std::unexpected(sys_error("chmod", tmp, errno));
  // Durable before the rename, so a crash cannot leave a renamed but empty token file.
  if (st && ::fsync(fd) != 0) st = std::unexpected(sys_error("sync", tmp, errno));
  if (::close(fd) != 0 && st) st = std::unexpected(sys_error("close", tmp, errno));
  return st;
}

}  // namespace

Status SaveToken(const fs::path& dir, std::string_view token) {
  if (auto st = make_private_dirs(dir); !st) return st;
  const fs::path tmp = dir / kTokenTempFile;
  const fs::path dst = dir / kTokenFile;
  if (auto st = write_temp(tmp, token); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (::rename(tmp.c_str(), dst.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(sys_error("rename", tmp, err));
  }
  return {};
}

std::string LoadToken(const fs::path& dir) {
  const fs::path path = dir / kTokenFile;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string data;
  char buf[4096];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || data.size() + static_cast<std::size_t>(n) > kMaxTokenFile) {
      ok = false;
      break;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) return {};
  return std::string(trim(data));
}

bool TokenGone(const fs::path& dir) {
  const fs::path path = dir / kTokenFile;
  struct stat st{};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

Status ClearToken(const fs::path& dir) {
  const fs::path path = dir / kTokenFile;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(sys_error("remove", path, errno));
  return {};
}

}  // namespace qb::link
