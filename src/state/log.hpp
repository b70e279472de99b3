#pragma once
// The app log `update.log`: one line per entry, RFC 3339 local time, a blank, the text.
// Only the last 500 lines remain.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qb::state {

inline constexpr std::size_t kLogLines = 500;

// Appends one entry. Serialised within the process, so concurrent writers lose no line.
Status AppendLog(const std::string& dir, std::string_view text);

// Credentials that must never reach the log: every occurrence is written as `<token>`.
void AddSecret(std::string secret);
std::string Redact(std::string text);

// The line AppendLog writes for `text` (without the timestamp).
std::string logText(std::string_view text);

// The log's new text: the last lines of `old` that fit beside `entry`, then `entry`, each
// ending with a line feed.
std::string nextLog(std::string_view old, std::string_view entry);

}  // namespace qb::state
