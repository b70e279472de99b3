#include "app/core/json_text.hpp"

#include <boost/json/serialize.hpp>
#include <exception>

namespace qb {

std::string jsonText(const boost::json::value& v) {
  try {
    return boost::json::serialize(v);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace qb
