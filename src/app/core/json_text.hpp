#pragma once
// JSON text for the window and the service, from one writer.

#include <boost/json/value.hpp>
#include <string>

namespace qb {

// The value as JSON text; empty when it cannot be written.
std::string jsonText(const boost::json::value& v);

}  // namespace qb
