#include "agent/parse/json_line.hpp"

#include "base/text.hpp"

namespace qb::agent::detail {
namespace json = boost::json;

namespace {
json::parse_options options() {
  json::parse_options o;
  o.max_depth = 64;
  o.allow_invalid_utf8 =
      true;  // repaired when a text is taken out, as one bad byte must not lose a line
  return o;
}
}  // namespace

JsonLines::JsonLines() : parser_(json::storage_ptr(), options()) {}

JsonLines::Read JsonLines::read(std::string_view line) {
  value_.reset();
  parser_.reset();  // lets go of the old arena before it goes
  arena_.reset();
  arena_.emplace(first_, sizeof first_);
  json::error_code ec;
  try {
    parser_.reset(json::storage_ptr(&*arena_));
    parser_.write(line.data(), line.size(),
                  ec);  // the whole text, nothing after it but white space
    if (!ec) value_.emplace(parser_.release());
  } catch (const std::exception&) {
    ec = json::error::exception;  // a member beyond the library's limits, or memory exhausted
  }
  if (ec) {
    parser_.reset();
    value_.reset();
    return Read{.object = nullptr,
                .refused = ec == json::error::too_deep || ec == json::error::exception};
  }
  return Read{.object = value_->is_object() ? &value_->get_object() : nullptr, .refused = false};
}

std::string text(std::string_view s) {
  if (base::validUtf8(s)) return std::string(s);
  return base::toValidUtf8(s);
}

}  // namespace qb::agent::detail
