#pragma once
// Writing a new executable beside the one it replaces.

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qb::selfupdate {

// The next bytes to write; an empty view ends the file. Its error ends the write.
using NextChunk = std::function<Result<std::string_view>()>;

// Creates or truncates `path` with mode 0755 (whatever the umask), writes every chunk `next`
// yields, flushes it to disk and closes it. Any failure, the chunk source's included, removes
// `path` and is returned.
Status writeExecutable(const std::string& path, const NextChunk& next);

}  // namespace qb::selfupdate
