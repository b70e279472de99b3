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
inline constexpr Sentinel not_found{"no such file or directory"};
// Set when `read_file` meets a file larger than the caller's limit.
inline constexpr Sentinel too_large{"file too large"};
// Set when a path names something other than a regular file: a FIFO, socket, device or
// folder, or a symbolic link where links are refused.
inline constexpr Sentinel not_regular{"not a regular file"};

// Whether a symbolic link at the path itself is followed. The app's own files are never read
// through one, so a link planted in the app folder cannot make the app read or send another
// file; system files such as /etc/machine-id may legitimately be links.
enum class Links { refuse, follow };

// "<op> <path>: <strerror(err)>", marked `not_found` for ENOENT.
Error errno_error(std::string_view op, std::string_view path, int err);
// The same for the current errno.
Error errno_error(std::string_view op, std::string_view path);

// Writes all of `bytes` to the blocking descriptor `fd`, going on after a signal interrupts a
// write. On failure, the errno of the write that failed: callers word the error themselves.
std::expected<void, int> writeAll(int fd, std::string_view bytes);

// Writes `bytes` to `path` with exactly `mode` (not filtered by the umask): writes to
// `temp_path` (default "<path>.<pid>.tmp", which must be in the same folder), flushes it to
// disk, renames it over `path`. On any failure the temporary is removed and `path` is left as
// it was. Writers of one path within one process must be serialised by the caller.
Status write_atomic(const std::string& path, std::string_view bytes, mode_t mode,
                    const std::string& temp_path = {});

// Opens `path` with `flags` (O_RDONLY, or O_WRONLY/O_RDWR with O_APPEND, O_CREAT, O_TRUNC as
// needed; `mode` for a created file) such that the open never blocks: a FIFO without a writer,
// a terminal or a device cannot hold the caller. Anything but a regular file is refused with
// `not_regular`; so is a symbolic link at `path` unless `links` says to follow it. The
// descriptor comes back close-on-exec and blocking.
Result<UniqueFd> open_regular(const std::string& path, int flags, mode_t mode = 0,
                              Links links = Links::refuse);

// The whole content of the regular file `path` (opened as `open_regular` does); a file longer
// than `max_bytes` gives `too_large` rather than a silently shortened text.
Result<std::string> read_file(const std::string& path, std::size_t max_bytes,
                              Links links = Links::refuse);

// The last `max_bytes` bytes of the regular file `path` (all of it when shorter), read
// without touching the rest, so the cost stays bounded however large the file has grown.
struct Tail {
  std::string bytes;
  bool cut = false;  // the file holds more before `bytes`
};
Result<Tail> read_tail(const std::string& path, std::size_t max_bytes);

// Creates `path` and any missing parents, each new folder with exactly `mode`. Folders that
// exist already keep their mode; a component that exists but is not a folder is an error.
Status make_dirs(const std::string& path, mode_t mode);

}  // namespace qb::base
