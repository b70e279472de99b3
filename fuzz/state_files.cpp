// Small files of the app folder: `app-token`, `app.pid` and `update.log`. The first byte picks
// the file.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "appfiles/log.hpp"
#include "appfiles/pid.hpp"
#include "check.hpp"
#include "link/token.hpp"

namespace {

constexpr std::string_view kSecret = "qat_0123456789abcdef";

void token(std::string_view text) {
  const std::string t = qb::link::decodeToken(text);
  FUZZ_CHECK(text.find(t) != std::string_view::npos);
  if (t.empty()) return;
  constexpr std::string_view kWs = " \t\n\r\v\f";
  FUZZ_CHECK(kWs.find(t.front()) == std::string_view::npos &&
             kWs.find(t.back()) == std::string_view::npos);
  // The file as it is saved reads back as the same token.
  FUZZ_CHECK(qb::link::decodeToken(t + "\n") == t);
}

void pid(std::string_view text) {
  const long p = qb::appfiles::decodePid(text);
  if (p != 0) FUZZ_CHECK(qb::appfiles::decodePid(std::to_string(p) + "\n") == p);
}

// The input is the old log, then after its first NUL the text of the new entry.
void log(std::string_view text) {
  const auto cut = text.find('\0');
  const std::string_view old = text.substr(0, cut);
  const std::string_view said =
      cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
  const std::string entry = qb::appfiles::logText(said);
  FUZZ_CHECK(entry.find('\n') == std::string::npos);
  FUZZ_CHECK(entry.find(kSecret) == std::string::npos);
  const std::string next = qb::appfiles::nextLog(old, entry);
  FUZZ_CHECK(next.ends_with(entry + "\n"));
  std::size_t lines = 0;
  for (char c : next) lines += c == '\n';
  FUZZ_CHECK(lines >= 1 && lines <= qb::appfiles::kLogLines);
  // What was kept is the end of the old log.
  const std::string_view kept = std::string_view(next).substr(0, next.size() - entry.size() - 1);
  std::string_view oldTrimmed = old;
  while (!oldTrimmed.empty() && oldTrimmed.back() == '\n') oldTrimmed.remove_suffix(1);
  if (!kept.empty()) FUZZ_CHECK((std::string(oldTrimmed) + "\n").ends_with(kept));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool kSecretKnown = (qb::appfiles::addSecret(std::string(kSecret)), true);
  (void)kSecretKnown;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      token(text);
      break;
    case 1:
      pid(text);
      break;
    default:
      log(text);
      break;
  }
  return 0;
}
