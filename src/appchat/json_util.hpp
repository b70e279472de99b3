#pragma once
// Shared pieces of the chat records' JSON writing.

#include <boost/json/string.hpp>
#include <string_view>

namespace qb::appchat::detail {

// A text for a JSON document; bad UTF-8 bytes become U+FFFD so the document always parses.
boost::json::string jsonText(std::string_view s);

}  // namespace qb::appchat::detail
