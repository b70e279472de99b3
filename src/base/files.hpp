#pragma once
// File helpers on plain POSIX calls. Every write goes to a temporary name in the target's own
// folder and is renamed into place, so a reader sees the old content or the new, never half.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qb::base {

// Set on errors whose cause is a missing file or folder (ENOENT).
inline constexpr Sentinel not_found{"no such file or directory"};
// Set when `read_file` meets a file larger than the caller's limit.
inline constexpr Sentinel too_large{"file too large"};

// "<op> <path>: <strerror(err)>", marked `not_found` for ENOENT.
Error errno_error(std::string_view op, std::string_view path, int err);
// The same for the current errno.
Error errno_error(std::string_view op, std::string_view path);

// Writes `bytes` to `path` with exactly `mode` (not filtered by the umask): writes to
// `temp_path` (default "<path>.<pid>.tmp", which must be in the same folder), flushes it to
// disk, renames it over `path`. On any failure the temporary is removed and `path` is left as
// it was. Writers of one path within one process must be serialised by the caller.
Status write_atomic(const std::string& path, std::string_view bytes, mode_t mode,
                    const std::string& temp_path = {});

// The whole content of `path`; a file longer than `max_bytes` gives `too_large` rather than a
// silently shortened text.
Result<std::string> read_file(const std::string& path, std::size_t max_bytes);

// Creates `path` and any missing parents, each new folder with exactly `mode`. Folders that
// exist already keep their mode; a component that exists but is not a folder is an error.
Status make_dirs(const std::string& path, mode_t mode);

}  // namespace qb::base
