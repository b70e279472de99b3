#pragma once
// Shared pieces of the chat records' JSON reading and writing.

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/json_line.hpp"

namespace qb::appchat::detail {

// A text for a JSON document; bad UTF-8 bytes become U+FFFD so the document always parses.
boost::json::string jsonText(std::string_view s);

// Reads members into fields. Absent and null members leave a field as it is; a member of the
// wrong type clears `ok`.
struct Reader {
  const boost::json::object* o;
  agent::detail::Fields f;

  bool ok() const { return f.ok; }
  void str(std::string_view key, std::string& out) {
    if (agent::detail::Fields::get(o, key)) out = f.str(o, key);
  }
  void integer(std::string_view key, std::int64_t& out) {
    if (auto v = f.integer(o, key)) out = *v;
  }
  void boolean(std::string_view key, bool& out) {
    if (agent::detail::Fields::get(o, key)) out = f.boolean(o, key);
  }
  void boolean(std::string_view key, std::optional<bool>& out) {
    if (agent::detail::Fields::get(o, key)) {
      const bool b = f.boolean(o, key);
      if (f.ok) out = b;
    }
  }
};

}  // namespace qb::appchat::detail
