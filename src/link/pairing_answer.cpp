/*
 * Decodes the service's pairing answers. asObject turns `null` into an empty object, and
 * readString copies one string member, leaving the target empty when the member is absent or null.
 * Each decoder reads its members in turn and returns the first error.
 */
#include "link/pairing_answer.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <utility>

namespace qb::link {
namespace {

namespace json = boost::json;

// Copies the string member `name` into `dst`.
Status readString(const json::object& obj, std::string_view name, std::string& dst) {
  const json::value* v = obj.if_contains(name);
  if (!v || v->is_null()) return {};
  if (!v->is_string())
    return fail("응답 해석 실패: " + std::string(name) + " 이(가) 문자열이 아님");
  dst = std::string(v->get_string());
  return {};
}

// Returns a copy of the object, so the result does not depend on `v`.
Result<json::object> asObject(const json::value& v) {
  if (v.is_null()) return json::object();
  if (!v.is_object()) return fail("응답 해석 실패: 객체가 아님");
  return v.get_object();
}

}  // namespace

Result<Pairing> decodePairing(const json::value& v) {
  auto obj = asObject(v);
  if (!obj) return fail(obj.error());
  Pairing out;
  // The pointers aim into `out`, so each readString fills its own field; the first member that is
  // not a string stops the loop.
  for (auto [name, dst] :
       {std::pair{"code", &out.code}, {"pollToken", &out.pollToken}, {"verifyUrl", &out.verifyUrl}})
    if (auto st = readString(*obj, name, *dst); !st) return fail(st.error());
  return out;
}

Result<PollAnswer> decodePollAnswer(const json::value& v) {
  auto obj = asObject(v);
  if (!obj) return fail(obj.error());
  PollAnswer out;
  if (auto st = readString(*obj, "status", out.status); !st) return fail(st.error());
  if (auto st = readString(*obj, "token", out.token); !st) return fail(st.error());
  return out;
}

}  // namespace qb::link
