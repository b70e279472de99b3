#include "selfupdate/write_exe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.hpp"

namespace qb::selfupdate {
namespace {

Status writeAllOf(const std::string& path, const NextChunk& next) {
  // A link planted at the .new name must not redirect the write elsewhere.
  auto opened = base::openRegular(path, O_WRONLY | O_CREAT | O_TRUNC, 0755);
  if (!opened) return fail(opened.error());
  base::UniqueFd fd = std::move(*opened);
  for (;;) {
    auto chunk = next();
    if (!chunk) return fail(chunk.error());
    if (chunk->empty()) break;
    if (auto wrote = base::writeAll(fd.get(), *chunk); !wrote)
      return fail(base::errnoError("write", path, wrote.error()));
  }
  if (::fsync(fd.get()) != 0) return fail(base::errnoError("fsync", path));
  // The umask must not take the execute bits away from the new copy.
  if (::fchmod(fd.get(), 0755) != 0) return fail(base::errnoError("chmod", path));
  if (::close(fd.release()) != 0) return fail(base::errnoError("close", path));
  return {};
}

}  // namespace

Status writeExecutable(const std::string& path, const NextChunk& next) {
  auto st = writeAllOf(path, next);
  if (!st) ::unlink(path.c_str());
  return st;
}

}  // namespace qb::selfupdate
