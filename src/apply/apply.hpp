#pragma once
// Downloading one release file to disk with a size limit and a SHA-256 check.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "manifest/manifest.hpp"

namespace qb::apply {

// Downloads `url` to `path` (created or truncated, mode 0666 before the umask), at most `limit`
// bytes, and checks its SHA-256 against `sha256` (white space trimmed, any case). Every error
// wraps a manifest sentinel; after any error no file is left at `path`.
Status downloadLimit(const Context& ctx, manifest::Client& client, std::string_view url,
                     std::string_view sha256, const std::string& path, std::int64_t limit);

}  // namespace qb::apply
