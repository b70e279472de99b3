// `terminal-history.jsonl`. The first byte is how many entries are asked for.

#include <boost/json/serialize.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "terminal/history.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t count = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto entries = qb::terminal::parseHistory(text, count);
  FUZZ_CHECK(entries.size() <= count);
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  FUZZ_CHECK(entries.size() <= lines);
  for (const auto& e : entries) {
    // An entry written again is one line that reads back as the same entry.
    const std::string line = boost::json::serialize(qb::terminal::toJSON(e));
    FUZZ_CHECK(line.find('\n') == std::string::npos);
    const auto back = qb::terminal::historyFromJSON(line);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == e);
  }
  return 0;
}
