#pragma once
// Errors that keep the system error number they came from, so a log line can name the cause
// ("Permission denied") without the file name or the text that was being written.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qb::agent {

// "<op>: <message>" carrying `err`.
Error osError(std::string_view op, int err);
// The system error number `e` carries, or 0. A base `kNotFound` error counts as ENOENT.
int errnoOf(const Error& e);
// The operating system's message for that number, or "other" when `e` carries none.
std::string errnoText(const Error& e);

}  // namespace qb::agent
