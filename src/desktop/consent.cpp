/*
 * Reads, writes and deletes the person's consent record, a small JSON object kept in the given
 * folder. loadConsent reads at most 64 KiB and passes the text to decodeConsent, which turns a
 * parse failure, a member of the wrong type or an unknown choice into a default Consent, meaning
 * not answered. saveConsent makes the folder, then writes the object owner-only through a
 * temporary file. clearConsent deletes the consent and grants files together.
 */
#include "desktop/consent.hpp"

#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>

#include "base/files.hpp"
#include "base/timefmt.hpp"

namespace qb::desktop {
namespace json = boost::json;

namespace {

constexpr const char* kConsentFile = "desktop-consent.json";
constexpr const char* kGrantsFile = "desktop-grants.json";
constexpr std::size_t kMaxFile = 64 * 1024;

// A missing key and a non-string value both give an empty string, which decodeConsent treats as no
// choice.
std::string stringAt(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

Status removeIfThere(const std::string& path) {
  // ENOENT counts as success, so clearing twice, or clearing with no file, is not an error.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fail("remove " + path + ": " + std::strerror(errno));
}

}  // namespace

Consent loadConsent(const std::string& dir) {
  auto text = base::readFile(dir + "/" + kConsentFile, kMaxFile);
  if (!text) return {};
  return decodeConsent(*text);
}

Consent decodeConsent(std::string_view text) {
  std::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return {};
  const json::object& o = v.as_object();
  // A member of the wrong type makes the whole file unreadable, as a malformed one is (null
  // counts as absent).
  auto wrongType = [&](std::string_view key, json::kind want) {
    const json::value* m = o.if_contains(key);
    return m && !m->is_null() && m->kind() != want;
  };
  if (wrongType("choice", json::kind::string) || wrongType("at", json::kind::string) ||
      wrongType("paired", json::kind::bool_)) {
    return {};
  }
  Consent c;
  c.choice = stringAt(o, "choice");
  // With no choice, only the paired flag survives: {"paired":true,"at":"x"} gives choice "" and
  // paired true, and `at` is dropped.
  if (c.choice.empty()) {
    const json::value* p = o.if_contains("paired");
    return Consent{.paired = p && p->is_bool() && p->as_bool()};
  }
  // Any other choice, such as "denied", reads as not answered, with paired false as well.
  if (c.choice != "allowed" && c.choice != "later") return {};
  c.at = stringAt(o, "at");
  return c;
}

Status saveConsent(const std::string& dir, const std::string& choice, const std::string& at,
                   bool paired) {
  json::object o;
  o["choice"] = choice;
  std::string when = at.empty() ? base::nowRFC3339() : at;
  // If the clock gives an empty string, `at` is left out rather than written empty.
  if (!when.empty()) o["at"] = when;
  if (paired) o["paired"] = true;
  if (auto made = base::makeDirs(dir, 0755); !made) return made;
  std::string path = dir + "/" + kConsentFile;
  // The temporary name carries the process id, so two processes writing the same folder never
  // share a temporary file.
  return base::writeAtomic(path, json::serialize(o), 0600,
                           path + "." + std::to_string(::getpid()) + ".tmp");
}

Status clearConsent(const std::string& dir) {
  // Both arguments are evaluated before join, so the grants file is removed even when removing the
  // consent file fails.
  return join(removeIfThere(dir + "/" + kConsentFile), removeIfThere(dir + "/" + kGrantsFile));
}

}  // namespace qb::desktop
