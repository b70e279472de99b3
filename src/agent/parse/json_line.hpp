#pragma once
// Reading engine output lines as JSON: one parser and one memory arena per run, reused line
// after line, so a stream of small lines costs no allocation and a huge line gives its memory
// back as soon as the next line arrives. Members are read strictly with base::JsonFields.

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
  std::optional<boost::json::monotonic_resource>
      arena_;  // made anew per line, so its growth starts over
  boost::json::parser parser_;
  std::optional<boost::json::value> value_;  // lives in arena_, so it goes first
};

// A text taken out of a line: bytes that are not UTF-8 become U+FFFD, so nothing malformed
// travels on to the chat and the service.
std::string text(std::string_view s);

}  // namespace qb::agent::detail
