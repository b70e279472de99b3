#pragma once
// Reading engine output lines as JSON: one parser and one memory arena per run, reused line
// after line, so a stream of small lines costs no allocation and a huge line gives its memory
// back as soon as the next line arrives. Fields are read strictly: a known member of the
// wrong type makes the record unreadable, and the caller decides what that means.

#include <boost/json/array.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qb::agent::detail {

class JsonLines {
 public:
  JsonLines();
  JsonLines(const JsonLines&) = delete;
  JsonLines& operator=(const JsonLines&) = delete;

  struct Read {
    // The line's object, or null when the line is not exactly one JSON object (surrounding
    // white space allowed). Valid until the next call.
    const boost::json::object* object = nullptr;
    // The line may be JSON, but more than the reader takes: nested deeper than 64 levels, or
    // past the library's limits or the memory at hand.
    bool refused = false;
  };
  Read read(std::string_view line);

 private:
  alignas(16) unsigned char first_[8192];
  std::optional<boost::json::monotonic_resource> arena_;  // made anew per line, so its growth starts over
  boost::json::parser parser_;
  std::optional<boost::json::value> value_;  // lives in arena_, so it goes first
};

// Strict member reads. Absent and null members read as empty; any other type mismatch clears
// `ok` and reads as empty too.
struct Fields {
  bool ok = true;

  static const boost::json::value* get(const boost::json::object* o, std::string_view key) {
    if (!o) return nullptr;
    const boost::json::value* v = o->if_contains(key);
    return (v && !v->is_null()) ? v : nullptr;
  }
  std::string_view str(const boost::json::object* o, std::string_view key) {
    const auto* v = get(o, key);
    if (!v) return {};
    if (!v->is_string()) return ok = false, std::string_view{};
    return v->get_string();
  }
  const boost::json::object* obj(const boost::json::object* o, std::string_view key) {
    const auto* v = get(o, key);
    if (!v) return nullptr;
    if (!v->is_object()) return ok = false, nullptr;
    return &v->get_object();
  }
  const boost::json::array* arr(const boost::json::object* o, std::string_view key) {
    const auto* v = get(o, key);
    if (!v) return nullptr;
    if (!v->is_array()) return ok = false, nullptr;
    return &v->get_array();
  }
  bool boolean(const boost::json::object* o, std::string_view key) {
    const auto* v = get(o, key);
    if (!v) return false;
    if (!v->is_bool()) return ok = false, false;
    return v->get_bool();
  }
  // Whole numbers that fit in 64 signed bits; 2.0 and 1e3 are not integers here.
  std::optional<std::int64_t> integer(const boost::json::object* o, std::string_view key) {
    const auto* v = get(o, key);
    if (!v) return std::nullopt;
    if (v->is_int64()) return v->get_int64();
    if (v->is_uint64() && v->get_uint64() <= std::uint64_t(INT64_MAX)) return std::int64_t(v->get_uint64());
    ok = false;
    return std::nullopt;
  }
};

// A text taken out of a line: bytes that are not UTF-8 become U+FFFD, so nothing malformed
// travels on to the chat and the service.
std::string text(std::string_view s);

}  // namespace qb::agent::detail
