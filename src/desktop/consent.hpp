#pragma once
// The person's answer to computer control (`desktop-consent.json`).

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qb::desktop {

struct Consent {
  std::string Choice;   // "", "allowed" or "later"
  std::string At;       // RFC 3339 time of the answer
  bool Paired = false;  // paired, and the question is still open
};

// A missing or unreadable file, or an unknown choice, reads as not answered.
Consent LoadConsent(const std::string& dir);
// The file's text, read the same way.
Consent DecodeConsent(std::string_view text);
// An empty `at` becomes now. Written owner-only in one atomic move.
Status SaveConsent(const std::string& dir, const std::string& choice, const std::string& at,
                   bool paired);
// Deletes the consent and grants files; a missing file is no error.
Status ClearConsent(const std::string& dir);

}  // namespace qb::desktop
