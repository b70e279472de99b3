/*
 * Reads members of a JSON object strictly through one shared `ok` flag. Every accessor first asks
 * `get`, which counts a missing object, a missing key and JSON null alike as "not there". A member
 * of the wrong type clears `ok` and yields an empty value, or leaves the target field as it was.
 * Callers check `ok` once after reading a whole record.
 */
#include "base/json_read.hpp"

#include <boost/json/serialize.hpp>
#include <limits>

namespace qb::base {
namespace json = boost::json;

// Every other method's "not there" case comes from here, so a null member never clears `ok`.
const json::value* JsonFields::get(const json::object* o, std::string_view key) {
  if (!o) return nullptr;
  const json::value* v = o->if_contains(key);
  return (v && !v->is_null()) ? v : nullptr;
}

std::string_view JsonFields::str(const json::object* o, std::string_view key) {
  const json::value* v = get(o, key);
  if (!v) return {};
  // The comma expression clears `ok` and then returns an empty view. A good result views the
  // string inside the JSON value, so it lives only as long as that document.
  if (!v->is_string()) return ok = false, std::string_view{};
  return v->get_string();
}

bool JsonFields::boolean(const json::object* o, std::string_view key) {
  const json::value* v = get(o, key);
  if (!v) return false;
  if (!v->is_bool()) return ok = false, false;
  return v->get_bool();
}

std::optional<std::int64_t> JsonFields::integer(const json::object* o, std::string_view key) {
  const json::value* v = get(o, key);
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  // Boost keeps large positive numbers as uint64. Those up to 2^63-1 are accepted; 2^63 fails, and
  // doubles such as 2.0 fail because they match neither branch.
  if (v->is_uint64() && v->get_uint64() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    return std::int64_t(v->get_uint64());
  ok = false;
  return std::nullopt;
}

const json::object* JsonFields::obj(const json::object* o, std::string_view key) {
  const json::value* v = get(o, key);
  if (!v) return nullptr;
  if (!v->is_object()) return ok = false, nullptr;
  return &v->get_object();
}

const json::array* JsonFields::arr(const json::object* o, std::string_view key) {
  const json::value* v = get(o, key);
  if (!v) return nullptr;
  if (!v->is_array()) return ok = false, nullptr;
  return &v->get_array();
}

void JsonFields::read(const json::object* o, std::string_view key, std::string& out) {
  const json::value* v = get(o, key);
  if (!v) return;
  if (v->is_string())
    out.assign(v->get_string().data(), v->get_string().size());
  else
    ok = false;
}

void JsonFields::read(const json::object* o, std::string_view key, bool& out) {
  const json::value* v = get(o, key);
  if (!v) return;
  if (v->is_bool())
    out = v->get_bool();
  else
    ok = false;
}

void JsonFields::read(const json::object* o, std::string_view key, std::optional<bool>& out) {
  const json::value* v = get(o, key);
  if (!v) return;
  if (v->is_bool())
    out = v->get_bool();
  else
    ok = false;
}

void JsonFields::read(const json::object* o, std::string_view key,
                      std::optional<std::int64_t>& out) {
  if (get(o, key))
    if (auto x = integer(o, key)) out = *x;
}

// A wrong type clears `ok` inside `integer` and leaves `out` unchanged.
void JsonFields::read(const json::object* o, std::string_view key, std::int64_t& out) {
  if (auto x = integer(o, key)) out = *x;
}

void JsonFields::raw(const json::object* o, std::string_view key, std::string& out) {
  // The member is kept as serialized text, for example {"a":1}, and its type is never checked.
  if (const json::value* v = get(o, key)) out = json::serialize(*v);
}

}  // namespace qb::base
