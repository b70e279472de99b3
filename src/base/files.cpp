#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/unique_fd.hpp"

namespace qb::base {
namespace {

using Fd = UniqueFd;

std::string parentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status writeTemp(const std::string& tmp, std::string_view bytes, mode_t mode, Sync sync) {
  // A link planted at the temporary name must not redirect the write, nor a FIFO hold it.
  auto opened = openRegular(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!opened) return fail(opened.error());
  Fd fd = std::move(*opened);
  // The umask must not decide who may read a token file, so the mode is set explicitly.
  if (::fchmod(fd.get(), mode) != 0) return fail(errnoError("chmod", tmp));
  if (auto wrote = writeAll(fd.get(), bytes); !wrote)
    return fail(errnoError("write", tmp, wrote.error()));
  if (sync == Sync::kDurable && ::fsync(fd.get()) != 0) return fail(errnoError("fsync", tmp));
  if (::close(fd.release()) != 0) return fail(errnoError("close", tmp));
  return {};
}

}  // namespace

std::expected<void, int> writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Error errnoError(std::string_view op, std::string_view path, int err) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(std::strerror(err));
  return err == ENOENT ? Error(std::move(text), kNotFound) : Error(std::move(text));
}

Error errnoError(std::string_view op, std::string_view path) { return errnoError(op, path, errno); }

Status writeAtomic(const std::string& path, std::string_view bytes, mode_t mode,
                   const std::string& tempPath, Sync sync) {
  const std::string tmp =
      tempPath.empty() ? path + "." + std::to_string(::getpid()) + ".tmp" : tempPath;
  auto st = writeTemp(tmp, bytes, mode, sync);
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = fail(errnoError("rename", tmp));
  if (!st) {
    const int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    return st;
  }
  if (sync == Sync::kNone) return {};
  // Make the rename itself durable. Some file systems refuse fsync on a folder; the new
  // content is in place either way, so that is not reported.
  const std::string dir = parentOf(path);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<UniqueFd> openRegular(const std::string& path, int flags, mode_t mode, Links links) {
  int openFlags = flags | O_NONBLOCK | O_CLOEXEC;
  if (links == Links::kRefuse) openFlags |= O_NOFOLLOW;
  Fd fd(::open(path.c_str(), openFlags, mode));
  if (fd.get() < 0) {
    const int err = errno;
    // ELOOP: a link at the path itself under O_NOFOLLOW; ENXIO: a FIFO opened for writing
    // that has no reader, a socket, or a device without its hardware; EISDIR: a folder opened
    // for writing.
    if (err == ELOOP || err == ENXIO || err == EISDIR) {
      return fail(Error("open " + path + ": " + std::string(kNotRegular.text), kNotRegular));
    }
    return fail(errnoError("open", path, err));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(errnoError("stat", path));
  if (!S_ISREG(info.st_mode)) {
    return fail(Error("open " + path + ": " + std::string(kNotRegular.text), kNotRegular));
  }
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    return fail(errnoError("fcntl", path));
  }
  return fd;
}

Result<std::string> readFile(const std::string& path, std::size_t maxBytes, Links links) {
  auto fd = openRegular(path, O_RDONLY, 0, links);
  if (!fd) return fail(fd.error());
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) return fail(errnoError("stat", path));
  std::string out;
  if (info.st_size > 0) out.reserve(std::min<std::size_t>(info.st_size, maxBytes));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("read", path));
    }
    if (n == 0) return out;
    // The size from stat may be stale (the file can grow while read), so the limit is checked
    // on what is actually read.
    if (out.size() + static_cast<std::size_t>(n) > maxBytes) {
      return fail(
          Error("read " + path + ": file too large (limit " + std::to_string(maxBytes) + " bytes)",
                kTooLarge));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Result<Tail> readTail(const std::string& path, std::size_t maxBytes) {
  auto fd = openRegular(path, O_RDONLY);
  if (!fd) return fail(fd.error());
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) return fail(errnoError("stat", path));
  const auto size = static_cast<std::uint64_t>(info.st_size);
  Tail out;
  off_t from = 0;
  if (size > maxBytes) {
    from = static_cast<off_t>(size - maxBytes);
    out.cut = true;
  }
  out.bytes.resize(static_cast<std::size_t>(size - static_cast<std::uint64_t>(from)));
  std::size_t got = 0;
  while (got < out.bytes.size()) {
    const ssize_t n = ::pread(fd->get(), out.bytes.data() + got, out.bytes.size() - got,
                              from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errnoError("read", path));
    if (n == 0) break;  // the file shrank meanwhile
    got += static_cast<std::size_t>(n);
  }
  out.bytes.resize(got);
  return out;
}

Status makeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return fail(errnoError("mkdir", path, ENOENT));
  // Walk from the root so each missing component is created with the mode given.
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    const std::string part = path.substr(0, pos);
    if (part.empty() || part.back() == '/') continue;
    if (::mkdir(part.c_str(), mode) == 0) {
      if (::chmod(part.c_str(), mode) != 0) return fail(errnoError("chmod", part));
      continue;
    }
    if (errno != EEXIST) return fail(errnoError("mkdir", part));
    struct stat info {};
    if (::stat(part.c_str(), &info) != 0) return fail(errnoError("stat", part));
    if (!S_ISDIR(info.st_mode)) return fail(errnoError("mkdir", part, ENOTDIR));
  }
  return {};
}

FileKind fileKind(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FileKind::kMissing;
  if (S_ISREG(st.st_mode)) return FileKind::kRegular;
  if (S_ISDIR(st.st_mode)) return FileKind::kFolder;
  if (S_ISSOCK(st.st_mode)) return FileKind::kSocket;
  return FileKind::kOther;
}

}  // namespace qb::base
