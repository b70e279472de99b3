#pragma once
// Strict reading of a JSON record's members. An absent or null member is "not there"; a member
// of another type than the record says clears `ok`, and the caller drops the whole record.
// Two ways to read: into a field, which an absent member leaves as it was, or as a value, where
// an absent or wrong member reads as empty.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::base {

class JsonFields {
 public:
  bool ok = true;

  // The member, or null when it is absent or JSON null (or there is no object).
  static const boost::json::value* get(const boost::json::object* o, std::string_view key);

  // Values. Integers are whole numbers that fit in 64 signed bits: 2.0 and 1e3 are not.
  std::string_view str(const boost::json::object* o, std::string_view key);
  bool boolean(const boost::json::object* o, std::string_view key);
  std::optional<std::int64_t> integer(const boost::json::object* o, std::string_view key);
  const boost::json::object* obj(const boost::json::object* o, std::string_view key);
  const boost::json::array* arr(const boost::json::object* o, std::string_view key);

  // Into fields.
  void read(const boost::json::object* o, std::string_view key, std::string& out);
  void read(const boost::json::object* o, std::string_view key, bool& out);
  void read(const boost::json::object* o, std::string_view key, std::optional<bool>& out);
  void read(const boost::json::object* o, std::string_view key, std::int64_t& out);
  void read(const boost::json::object* o, std::string_view key, std::optional<std::int64_t>& out);
  // Any JSON value, kept as its text.
  void raw(const boost::json::object* o, std::string_view key, std::string& out);

  // A list of records, each read by `readOne(JsonFields&, const object&, T&)`; a null element
  // reads as an empty record, any other non-object fails the list. On failure `out` may hold
  // the records read before.
  template <class T, class ReadOne>
  void records(const boost::json::object* o, std::string_view key, std::vector<T>& out,
               ReadOne readOne) {
    const boost::json::array* a = arr(o, key);
    if (!a) return;
    out.reserve(a->size());
    for (const boost::json::value& e : *a) {
      if (e.is_null()) {
        out.emplace_back();
        continue;
      }
      if (!e.is_object()) {
        ok = false;
        return;
      }
      T one{};
      readOne(*this, e.get_object(), one);
      if (!ok) return;
      out.push_back(std::move(one));
    }
  }
};

}  // namespace qb::base
