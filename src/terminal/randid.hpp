#pragma once

#include <string>

namespace qb::terminal {

// 8 characters from a-z and 0-9, drawn from the kernel's cryptographic random source. Used
// for job ids and spill-log names, which must not be guessable by other local users.
std::string randID();

}  // namespace qb::terminal
