#pragma once
// Reading a tool's arguments. Each getter returns the value or the default; a member of the
// wrong type records the first complaint, which the tool returns with `failure()` once it has
// read everything. Unknown members are ignored: the caller checked the names already.

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agentdesktop/answer.hpp"

namespace qb::agentdesktop {

class Args {
 public:
  explicit Args(const boost::json::object& args) : args_(args) {}

  bool has(std::string_view key) const;
  // Strings are trimmed.
  std::string str(std::string_view key, std::string_view fallback = {});
  bool flag(std::string_view key, bool fallback);
  // A whole number (2.0 counts); a fraction or a negative where `min` forbids it complains.
  std::int64_t integer(std::string_view key, std::int64_t fallback, std::int64_t min = 0);
  double number(std::string_view key, double fallback);
  const boost::json::value* raw(std::string_view key) const;

  // INVALID_ARGS naming the first member that could not be read, if any.
  std::optional<Failure> failure() const { return failure_; }
  // Records a complaint of the tool's own (the first one wins).
  void complain(std::string message);

 private:
  const boost::json::object& args_;
  std::optional<Failure> failure_;
};

}  // namespace qb::agentdesktop
