// RE2 objects are built once and are safe to share between threads.

#include "appchat/patterns.hpp"

#include <re2/re2.h>

namespace qb::appchat {
namespace {

bool matches(const RE2& re, std::string_view s) {
  return RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), re);
}

// Media types are ASCII. Read as Latin-1, case folding stays within ASCII letters, so signs
// such as the Kelvin sign (U+212A, which folds to k) do not pass for a letter.
RE2::Options latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

}  // namespace

bool isPictureID(std::string_view s) {
  static const RE2 kRe("^img-([0-9]{1,3})$");
  return matches(kRe, s);
}

bool isMediaType(std::string_view s) {
  static const RE2 kRe("^(?i)[a-z0-9.+-]{1,40}/[a-z0-9.+-]{1,60}$", latin1());
  return matches(kRe, s);
}

bool isStoredKey(std::string_view s) {
  static const RE2 kRe("^[0-9a-f]{32}$");
  return matches(kRe, s);
}

bool isChatID(std::string_view s) {
  static const RE2 kRe("^[A-Za-z0-9_-]{1,64}$");
  return matches(kRe, s);
}

}  // namespace qb::appchat
