// The service's answers to the pairing start and to each poll.

#include "link/pairing_answer.hpp"

#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"

namespace {

// A decoded member is the answer's string member of that name, or empty when there is none.
bool sameMember(const boost::json::value& answer, std::string_view name, const std::string& got) {
  const auto* o = answer.if_object();
  const auto* m = o ? o->if_contains(name) : nullptr;
  if (!m || m->is_null()) return got.empty();
  return m->is_string() && m->get_string() == got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  boost::system::error_code ec;
  const boost::json::value answer = boost::json::parse(body, ec);
  if (ec) return 0;
  auto start = qb::link::decodePairing(answer);
  auto poll = qb::link::decodePollAnswer(answer);
  // Only an object or null is an answer, for both requests alike.
  const bool shaped = answer.is_object() || answer.is_null();
  if (!shaped) FUZZ_CHECK(!start && !poll);
  if (start) {
    FUZZ_CHECK(sameMember(answer, "code", start->code));
    FUZZ_CHECK(sameMember(answer, "pollToken", start->pollToken));
    FUZZ_CHECK(sameMember(answer, "verifyUrl", start->verifyUrl));
  } else {
    FUZZ_CHECK(!start.error().text().empty());
  }
  if (poll) {
    FUZZ_CHECK(sameMember(answer, "status", poll->status));
    FUZZ_CHECK(sameMember(answer, "token", poll->token));
  } else {
    FUZZ_CHECK(!poll.error().text().empty());
  }
  return 0;
}
