/*
 * Reads typed members from a borrowed JSON object. A missing or null member yields the fallback. A
 * member of the wrong kind records a complaint and also yields the fallback. A tool can therefore
 * read every member and check failure() once at the end.
 */
#include "agentdesktop/args.hpp"

#include <cmath>

#include "base/strings.hpp"

namespace qb::agentdesktop {

bool Args::has(std::string_view key) const {
  const auto* v = args_.if_contains(key);
  return v != nullptr && !v->is_null();
}

const boost::json::value* Args::raw(std::string_view key) const {
  const auto* v = args_.if_contains(key);
  return (v == nullptr || v->is_null()) ? nullptr : v;
}

void Args::complain(std::string message) {
  // Only the first complaint is kept, so the answer names the first bad member read.
  if (!failure_) failure_ = fail(kInvalidArgs, std::move(message));
}

std::string Args::str(std::string_view key, std::string_view fallback) {
  const auto* v = raw(key);
  if (v == nullptr) return std::string(fallback);
  if (!v->is_string()) {
    complain(std::string(key) + " must be a string");
    return std::string(fallback);
  }
  // The trimmed copy is returned, so "  x " reads as "x".
  return std::string(base::trimUnicodeSpace(v->get_string()));
}

bool Args::flag(std::string_view key, bool fallback) {
  const auto* v = raw(key);
  if (v == nullptr) return fallback;
  if (!v->is_bool()) {
    complain(std::string(key) + " must be true or false");
    return fallback;
  }
  return v->get_bool();
}

double Args::number(std::string_view key, double fallback) {
  const auto* v = raw(key);
  if (v == nullptr) return fallback;
  if (!v->is_number()) {
    complain(std::string(key) + " must be a number");
    return fallback;
  }
  return v->to_number<double>();
}

std::int64_t Args::integer(std::string_view key, std::int64_t fallback, std::int64_t min) {
  const auto* v = raw(key);
  if (v == nullptr) return fallback;
  const double d = v->is_number() ? v->to_number<double>() : NAN;
  // 2.0 passes and 2.5 fails; -1 fails when min is 0; strings and booleans become NaN and fail.
  // The 9e15 ceiling stays below 2^53, where doubles still hold every whole number exactly and the
  // cast cannot overflow.
  if (!std::isfinite(d) || d != std::floor(d) || d < static_cast<double>(min) || d > 9.0e15) {
    complain(std::string(key) + " must be a whole number of " + std::to_string(min) + " or more");
    return fallback;
  }
  return static_cast<std::int64_t>(d);
}

}  // namespace qb::agentdesktop
