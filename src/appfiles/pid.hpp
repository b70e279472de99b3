#pragma once
// `app.pid`: the process id of the running app, `0` once it has ended.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qb::appfiles {

bool pidAlive(long pid);
Status writePid(const std::string& dir, long pid);
// 0 when the file is missing, empty or not a number.
long readPid(const std::string& dir);
// The process id in the file's text, read the same way.
long decodePid(std::string_view text);

}  // namespace qb::appfiles
