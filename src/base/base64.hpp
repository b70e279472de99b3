#pragma once
// Standard Base64 (RFC 4648, with padding) for picture bytes carried in JSON.

#include <optional>
#include <string>
#include <string_view>

namespace qb::base {

std::string encodeBase64(std::string_view bytes);

// Padding is required; line breaks (CR, LF) are skipped; any other character outside the
// alphabet, or a bad length, gives nullopt.
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace qb::base
