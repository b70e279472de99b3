#pragma once
// What every child's environment goes through: the app's own variables (its tokens and
// session settings) never reach a command, and output is asked for as plain text.

#include <string>
#include <string_view>
#include <vector>

namespace qb::terminal {

// Names are compared upper-cased; each of these is a prefix.
inline constexpr std::string_view kSecretPrefixes[] = {"QUORBEL_", "MOLTGRID_", "AGENT_DESKTOP_"};
// Always the last entries of a scrubbed environment.
inline constexpr std::string_view kForcedEnv[] = {"TERM=dumb", "NO_COLOR=1"};

// The upper-cased name of a NAME=value entry (the whole entry when it has no '=').
std::string envName(std::string_view entry);

// `list` without entries whose name matches a secret prefix.
std::vector<std::string> dropSecrets(const std::vector<std::string>& list);

// Secrets and any TERM or NO_COLOR removed, then TERM=dumb and NO_COLOR=1 appended.
std::vector<std::string> scrub(const std::vector<std::string>& list);

}  // namespace qb::terminal
