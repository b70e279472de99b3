#pragma once
// The app log `update.log`: one line per entry, RFC 3339 local time, a blank, the text.
// Only the last 500 lines remain.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qb::appfiles {

inline constexpr std::size_t kLogLines = 500;
// The most bytes of text one entry keeps; a longer text is cut on a character boundary and
// ends with "…". Ample for any sentence, small enough that 500 lines stay cheap to rewrite.
inline constexpr std::size_t kMaxLogText = 4096;
// The most bytes of a stored line: timestamp, blank and text, with room to spare.
inline constexpr std::size_t kMaxStoredLine = kMaxLogText + 64;

// Appends one entry. Serialised within the process, so concurrent writers lose no line.
Status appendLog(const std::string& dir, std::string_view text);

// Credentials that must never reach the log: every occurrence is written as `<token>`.
void addSecret(std::string secret);
std::string redact(std::string text);

// The line AppendLog writes for `text` (without the timestamp): one line, secrets hidden,
// at most kMaxLogText bytes.
std::string logText(std::string_view text);

// The log's new text: the last lines of `old` that fit beside `entry`, then `entry`, each
// ending with a line feed.
std::string nextLog(std::string_view old, std::string_view entry);

}  // namespace qb::appfiles
