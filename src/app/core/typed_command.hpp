#pragma once
// How the app names a command to a person: the line to type in a terminal.

#include <string>
#include <string_view>

#include "app/core/deps.hpp"

namespace qb {

// The command line a person types to run `command` with the installed executable.
std::string appCmd(const Deps& d, std::string_view command);

}  // namespace qb
