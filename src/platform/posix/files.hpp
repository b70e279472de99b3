#pragma once
// File checks on POSIX systems.

#include <optional>
#include <string>

#include "platform/platform.hpp"

namespace qb::platform::posix {

// stat(2), links followed; nullopt when the file cannot be looked at.
std::optional<FileInfo> statFile(const std::string& path);

// access(2) with X_OK.
bool canExecute(const std::string& path);

}  // namespace qb::platform::posix
