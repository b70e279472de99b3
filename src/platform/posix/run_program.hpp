#pragma once
// Running a system program to its end with its output captured.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

namespace qb::platform::posix {

// The first executable regular file called `name` in an absolute folder of `pathList` (a PATH
// value); empty when there is none. An empty or relative entry would make the result depend on
// the working folder.
std::string findOnPath(std::string_view pathList, std::string_view name);

// Runs `program` (looked up on `pathList` when it has no slash) with `env` as its whole
// environment and / as its folder, standard input empty; captures at most kRanOutputMax bytes
// of its standard output (with standard error when `withStderr`; otherwise standard error is
// dropped). Killed with its whole tree once `limit` passes.
Result<Ran> runProgram(std::string_view pathList, std::vector<std::string> env,
                       const std::string& program, const std::vector<std::string>& args,
                       bool withStderr, std::chrono::milliseconds limit);

}  // namespace qb::platform::posix
