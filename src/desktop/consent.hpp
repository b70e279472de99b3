#pragma once
// The person's answer to computer control (`desktop-consent.json`).

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qb::desktop {

struct Consent {
  std::string choice;   // "", "allowed" or "later"
  std::string at;       // RFC 3339 time of the answer
  bool paired = false;  // paired, and the question is still open
};

// A missing or unreadable file, or an unknown choice, reads as not answered.
Consent loadConsent(const std::string& dir);
// The file's text, read the same way.
Consent decodeConsent(std::string_view text);
// An empty `at` becomes now. Written owner-only in one atomic move.
Status saveConsent(const std::string& dir, const std::string& choice, const std::string& at,
                   bool paired);
// Deletes the consent and grants files; a missing file is no error.
Status clearConsent(const std::string& dir);

}  // namespace qb::desktop
