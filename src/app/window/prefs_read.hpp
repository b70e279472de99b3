#pragma once
// Reading the window preferences for the window's own keys (theme, zoom): any failure to read
// or decode gives the empty object, so every key falls back to its default.

#include <boost/json/object.hpp>
#include <string>

namespace qb {

boost::json::object readWindowPrefs(const std::string& path);

}  // namespace qb
