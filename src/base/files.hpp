#pragma once
// File helpers on plain POSIX calls. Every write goes to a temporary name in the target's own
// folder and is renamed into place, so a reader sees the old content or the new, never half.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace qb::base {

// Set on errors whose cause is a missing file or folder (ENOENT).
inline constexpr Sentinel kNotFound{"no such file or directory"};
// Set when `readFile` meets a file larger than the caller's limit.
inline constexpr Sentinel kTooLarge{"file too large"};
// Set when a path names something other than a regular file: a FIFO, socket, device or
// folder, or a symbolic link where links are refused.
inline constexpr Sentinel kNotRegular{"not a regular file"};

// Whether a symbolic link at the path itself is followed. The app's own files are never read
// through one, so a link planted in the app folder cannot make the app read or send another
// file; system files such as /etc/machine-id may legitimately be links.
enum class Links { kRefuse, kFollow };

// "<op> <path>: <strerror(err)>", marked `kNotFound` for ENOENT.
Error errnoError(std::string_view op, std::string_view path, int err);
// The same for the current errno.
Error errnoError(std::string_view op, std::string_view path);

// Writes all of `bytes` to the blocking descriptor `fd`, going on after a signal interrupts a
// write. On failure, the errno of the write that failed: callers word the error themselves.
std::expected<void, int> writeAll(int fd, std::string_view bytes);

// Whether a replaced file must reach the disk before the call returns. Files that only record
// what happened (logs) skip the flushes: two fsyncs cost milliseconds on a real disk.
enum class Sync { kDurable, kNone };

// Writes `bytes` to `path` with exactly `mode` (not filtered by the umask): writes to
// `tempPath` (default "<path>.<pid>.tmp", which must be in the same folder), flushes it to
// disk (unless `sync` is kNone), renames it over `path`. On any failure the temporary is
// removed and `path` is left as it was. Writers of one path within one process must be
// serialised by the caller.
Status writeAtomic(const std::string& path, std::string_view bytes, mode_t mode,
                   const std::string& tempPath = {}, Sync sync = Sync::kDurable);

// Opens `path` with `flags` (O_RDONLY, or O_WRONLY/O_RDWR with O_APPEND, O_CREAT, O_TRUNC as
// needed; `mode` for a created file) such that the open never blocks: a FIFO without a writer,
// a terminal or a device cannot hold the caller. Anything but a regular file is refused with
// `kNotRegular`; so is a symbolic link at `path` unless `links` says to follow it. The
// descriptor comes back close-on-exec and blocking.
Result<UniqueFd> openRegular(const std::string& path, int flags, mode_t mode = 0,
                             Links links = Links::kRefuse);

// The whole content of the regular file `path` (opened as `openRegular` does); a file longer
// than `maxBytes` gives `kTooLarge` rather than a silently shortened text.
Result<std::string> readFile(const std::string& path, std::size_t maxBytes,
                             Links links = Links::kRefuse);

// The last `maxBytes` bytes of the regular file `path` (all of it when shorter), read
// without touching the rest, so the cost stays bounded however large the file has grown.
struct Tail {
  std::string bytes;
  bool cut = false;  // the file holds more before `bytes`
};
Result<Tail> readTail(const std::string& path, std::size_t maxBytes);

// Creates `path` and any missing parents, each new folder with exactly `mode`. Folders that
// exist already keep their mode; a component that exists but is not a folder is an error.
Status makeDirs(const std::string& path, mode_t mode);

// What is at `path`, links followed; kMissing when nothing can be looked at there.
enum class FileKind { kMissing, kRegular, kFolder, kSocket, kOther };
FileKind fileKind(const std::string& path);

}  // namespace qb::base
