#pragma once
// The fixed patterns of chats, compiled once.

#include <string_view>

namespace qb::appchat {

// img-<1 to 3 digits>
bool isPictureID(std::string_view s);
// type/subtype of letters, digits and . + -, any letter case
bool isMediaType(std::string_view s);
// a stored copy's key on the service: 32 lower-case hex digits
bool isStoredKey(std::string_view s);
// chat ids, new chat ids and run ids: 1 to 64 of A-Z a-z 0-9 _ -
bool isChatID(std::string_view s);

}  // namespace qb::appchat
