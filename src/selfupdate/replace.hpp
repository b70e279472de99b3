#pragma once
// Putting a new executable (or bundle folder) in place of the installed one: comparing paths,
// copying an executable beside its target, the rename-aside swap Windows needs for a running
// program, and taking the executable out of a release archive.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/os.hpp"

namespace qb::selfupdate {

// The largest executable taken out of a release archive.
inline constexpr std::int64_t kMaxExecutable = 50LL * 1024 * 1024;

// `a` and `b` name the same file: links resolved where they resolve, both cleaned, compared
// ignoring (ASCII) case on Windows and macOS, exactly elsewhere.
bool samePath(Os os, const std::string& a, const std::string& b);

// What the swap does to files, so a failing rename can be staged in tests.
struct FileOps {
  std::function<Status(const std::string& from, const std::string& to)> rename;
  // Removes a file or a whole folder; a missing one is success.
  std::function<Status(const std::string& path)> remove;
  // Something (even a dangling link) is at `path`.
  std::function<bool(const std::string& path)> exists;
};
// The operations on the real file system.
const FileOps& realFileOps();

// Moves `fresh` to `target`. Windows, where a running executable can be renamed but not
// overwritten or deleted, and bundle folders: `target` goes aside to `<target>.old` first and
// comes back when the move fails, so `target` is never left missing; `<target>.old` is removed
// when it is no longer running. Elsewhere a plain rename.
Status replaceFile(const std::string& fresh, const std::string& target, Os os,
                   const FileOps& ops = realFileOps());
// The rename-aside swap itself, for files and bundle folders alike.
Status swapAside(const std::string& fresh, const std::string& target, const FileOps& ops);

// Copies `source` to `<target>.new` (0755, flushed to disk; the target's folder is made 0755)
// and moves that over `target` with replaceFile.
Status copyExe(const std::string& source, const std::string& target, Os os);

// Takes the regular file named `entry` or `./entry` out of the gzip-compressed tar `archive`,
// at most `maxBytes` bytes counted as they are read, writes it to `<installed>.new` (0755,
// flushed) and renames that over `installed`. Other entries, links of that name included, are
// skipped; no name from the archive is ever used as a path.
Status replaceFromTar(const std::string& archive, const std::string& installed,
                      std::string_view entry, std::int64_t maxBytes = kMaxExecutable);

}  // namespace qb::selfupdate
