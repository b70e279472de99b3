#pragma once
// Texts made from an engine's failure output, and the events that carry them.

#include <string>
#include <string_view>

#include "agent/parse/event.hpp"

namespace qb::agent {

// {type error, code}, with detailLine(detail, token) for the codes that carry a detail
// (cli_logged_out, cli_rate_limited, model_unavailable).
agent::Event failDetail(std::string_view code, std::string_view detail, std::string_view token);
// Engine output as it may go to a detail or the log: terminal escapes removed, then every
// occurrence of `token` (when not empty) replaced by <token>. Every such path goes through it.
std::string engineText(std::string_view text, std::string_view token);
// One clean line for a person: engineText, white space folded, at most 200 characters (then
// "…").
std::string detailLine(std::string_view text, std::string_view token);
// A log form of standard error: engineText, trimmed, line feeds as " / ", the last 300 bytes.
std::string scrub(std::string_view text, std::string_view token);
// The last line of the trimmed text, trimmed.
std::string lastLine(std::string_view text);
// empty, unknown_option, no_conversation or other: all a memo run may log of standard error.
std::string_view stderrClass(std::string_view text);
// Every occurrence of `token` (when not empty) replaced by <token>.
std::string hideToken(std::string_view text, std::string_view token);

}  // namespace qb::agent
