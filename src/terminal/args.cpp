#include "terminal/args.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace qb::terminal {
namespace json = boost::json;
namespace {

Status text(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return fail(std::string(key) + " must be a string");
  out = std::string(v->get_string());
  return {};
}

}  // namespace

Result<Args> parseArgs(std::string_view src) {
  boost::system::error_code ec;
  const json::value v = json::parse(src, ec);
  if (ec) return fail(ec.message());
  Args a;
  if (v.is_null()) return a;
  if (!v.is_object()) return fail("args must be a JSON object");
  const json::object& o = v.get_object();
  for (auto [key, out] : {std::pair<std::string_view, std::string*>{"action", &a.action},
                          {"command", &a.command},
                          {"cwd", &a.cwd},
                          {"job", &a.job},
                          {"source", &a.source},
                          {"conn", &a.conn}}) {
    if (auto st = text(o, key, *out); !st) return fail(st.error());
  }
  if (const json::value* t = o.if_contains("timeout_s"); t && !t->is_null()) {
    if (t->is_int64()) {
      a.timeoutS = t->get_int64();
    } else if (t->is_uint64()) {
      a.timeoutS = INT64_MAX;  // beyond any cap
    } else {
      return fail("timeout_s must be a whole number of seconds");
    }
  }
  if (const json::value* b = o.if_contains("background"); b && !b->is_null()) {
    if (!b->is_bool()) return fail("background must be true or false");
    a.background = b->get_bool();
  }
  return a;
}

}  // namespace qb::terminal
