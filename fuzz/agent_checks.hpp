#pragma once
// Shared by the engine-line drivers: feeds the input line by line to one parser (parsers keep
// state between lines) and checks every output.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "agent/parse/parser.hpp"
#include "base/text.hpp"
#include "check.hpp"

namespace fuzz {

inline void checkOut(const qb::agent::Out& o) {
  using qb::base::validUtf8;
  // Everything a parser says travels on to the chat and the service as JSON text.
  FUZZ_CHECK(validUtf8(o.session));
  FUZZ_CHECK(validUtf8(o.violation));
  FUZZ_CHECK(validUtf8(o.fail));
  FUZZ_CHECK(validUtf8(o.detail));
  if (!o.fail.empty())
    FUZZ_CHECK(o.fail == qb::agent::kCliLoggedOut || o.fail == qb::agent::kCliRateLimited ||
               o.fail == qb::agent::kModelUnavailable || o.fail == qb::agent::kInternal);
  if (o.usage)
    FUZZ_CHECK(o.usage->in >= 0 && o.usage->cw >= 0 && o.usage->cr >= 0 && o.usage->out >= 0);
  if (o.event) {
    const auto& e = *o.event;
    FUZZ_CHECK(validUtf8(e.text));
    FUZZ_CHECK(validUtf8(e.name));
    FUZZ_CHECK(validUtf8(e.summary));
    FUZZ_CHECK(validUtf8(e.code));
    FUZZ_CHECK(validUtf8(e.detail));
    FUZZ_CHECK(e.type == qb::agent::kTextDelta || e.type == qb::agent::kToolStart ||
               e.type == qb::agent::kToolEnd || e.type == qb::agent::kDone ||
               e.type == qb::agent::kError);
    if (e.type == qb::agent::kTextDelta) FUZZ_CHECK(!e.text.empty());
  }
}

// The first byte picks the language (its low bit: English or Korean); the rest is the output,
// cut at line feeds as the run driver cuts it.
template <class Parser>
int run(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Parser p((data[0] & 1) ? "en" : "ko");
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<qb::agent::Out> outs;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line =
        rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
    rest.remove_prefix(line.size());
    outs.clear();
    p.line(line, outs);
    // The same bytes as the start of a line too long to take (the guard's outline reader).
    p.tooLong(line, outs);
    for (const auto& o : outs) checkOut(o);
  }
  return 0;
}

}  // namespace fuzz
