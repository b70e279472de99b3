#pragma once
// Paths by the system's rules, and finding a program on a search path. Pure logic, so the
// Windows rules run on any system; what counts as a program is the caller's check.

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os.hpp"

namespace qb::platform {

// '/' everywhere; '\' too on Windows.
bool isPathSeparator(Os os, char c);

// ';' on Windows, ':' elsewhere.
char pathListSeparator(Os os);

// The entries of a PATH-style list, empty entries dropped.
std::vector<std::string> splitPathList(Os os, std::string_view list);

// `dir` and `name` with the system's separator between them unless `dir` already ends in one.
std::string joinPath(Os os, std::string_view dir, std::string_view name);

// The last name of `path` (all of it when it has no separator).
std::string_view baseName(Os os, std::string_view path);

// The folder `path` is in: up to its last separator, the root itself for a name in the root,
// and "." for a bare name.
std::string parentDir(Os os, std::string_view path);

// Whether a candidate path is a program the caller can start.
using ProgramCheck = std::function<bool(const std::string& path)>;

// The first folder of `dirs` holding one of `names` (tried in order) that `isProgram` takes,
// as that joined path; empty when there is none.
std::string lookPath(Os os, std::span<const std::string> dirs, std::span<const std::string> names,
                     const ProgramCheck& isProgram);

}  // namespace qb::platform
