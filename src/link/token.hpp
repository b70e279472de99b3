#pragma once
// The app token that authenticates every link session, kept in the app folder as
// `app-token` (the token and a newline, owner-only).

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qb::link {

inline constexpr std::string_view kTokenFile = "app-token";
inline constexpr std::string_view kTokenTempFile = "app-token.tmp";

// Stores `token` in `dir` (created 0700 when missing) through a temporary file that is renamed
// over `app-token`, so a reader sees either the old token or the new one, never a part.
Status SaveToken(const std::filesystem::path& dir, std::string_view token);

// The stored token trimmed of white space; empty when there is none or it cannot be read.
std::string LoadToken(const std::filesystem::path& dir);
// The token in a token file's text.
std::string DecodeToken(std::string_view content);

// True only when `app-token` does not exist. An empty file, or one that cannot be examined,
// does not count as gone.
bool TokenGone(const std::filesystem::path& dir);

// Removes `app-token`; a file that is already gone is not an error.
Status ClearToken(const std::filesystem::path& dir);

}  // namespace qb::link
