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

// The longest token saved or loaded. The service's tokens are far shorter; the limit keeps a
// damaged file from being read whole, and saving and loading share it so that every token
// saved can be read back.
inline constexpr std::size_t kMaxToken = 64 * 1024;

// Set when a token, or the file that should hold one, is not in the form SaveToken writes.
// Such a token is never sent: the service would take it as revoked (and the app would delete
// this pairing's chats) or close the link for bad text.
inline constexpr Sentinel kBadToken{"앱 토큰 형식이 맞지 않음"};

// Whether `token` can be stored and sent: not empty, at most kMaxToken bytes, valid UTF-8
// without white space or control characters. Errors carry kBadToken and never the token.
Status checkToken(std::string_view token);

// Stores `token` in `dir` (created 0700 when missing) through a temporary file that is renamed
// over `app-token`, so a reader sees either the old token or the new one, never a part. A token
// that fails CheckToken is refused.
Status saveToken(const std::filesystem::path& dir, std::string_view token);

// The stored token trimmed of white space; empty when there is none or it cannot be read.
// The file is not checked further; whatever decides to send the token uses ReadToken.
std::string loadToken(const std::filesystem::path& dir);
// The token in a token file's text.
std::string decodeToken(std::string_view content);

// The stored token, checked: empty when `app-token` does not exist; kBadToken when something
// else is there: not a regular file (a link, FIFO or folder), unreadable, empty, cut short
// (no closing newline) or not a token (CheckToken).
Result<std::string> readToken(const std::filesystem::path& dir);

// True only when `app-token` does not exist. An empty file, or one that cannot be examined,
// does not count as gone.
bool tokenGone(const std::filesystem::path& dir);

// Removes `app-token`; a file that is already gone is not an error.
Status clearToken(const std::filesystem::path& dir);

}  // namespace qb::link
