// `desktop-consent.json` and `desktop-grants.json`. The first byte picks the file.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "desktop/consent.hpp"
#include "desktop/grants.hpp"

namespace {

void consent(std::string_view text) {
  const qb::desktop::Consent c = qb::desktop::decodeConsent(text);
  FUZZ_CHECK(c.choice.empty() || c.choice == "allowed" || c.choice == "later");
  // A time and the open question belong to different states of the answer.
  if (c.choice.empty()) FUZZ_CHECK(c.at.empty());
  if (c.paired) FUZZ_CHECK(c.choice.empty());
}

void grants(std::string_view text) {
  auto g = qb::desktop::decodeGrants(text);
  if (!g) {
    FUZZ_CHECK(!g.error().text().empty());
    return;
  }
  for (const auto& [name, choice] : *g) {
    FUZZ_CHECK(qb::desktop::knownGrant(name));
    FUZZ_CHECK(choice == "on" || choice == "off");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1)
    grants(text);
  else
    consent(text);
  return 0;
}
