#pragma once

#include <string>

namespace qb::appchat {

// 16 bytes from the kernel's cryptographic random source in URL-safe Base64 without padding
// (22 characters): ids of new chats, runs and uploads.
std::string newID();

}  // namespace qb::appchat
