#pragma once
// The window preferences file (`window.json`): one JSON object whose keys belong to different
// parts of the app. Reading its text is kept apart from the file, so any bytes can be tried on it.

#include <boost/json/object.hpp>
#include <map>
#include <string>
#include <string_view>

namespace qb {

// The file's text as an object; text that is not a JSON object counts as empty.
boost::json::object decodeWindow(std::string_view text);

// The models picked in the window (engine -> model id): known engines only, Claude's short
// names made full, and ids the model check refuses left out.
std::map<std::string, std::string> pickedModels(const boost::json::object& window);

}  // namespace qb
