#include "desktop/grants.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <utility>

#include "base/files.hpp"
#include "base/timefmt.hpp"

namespace qb::desktop {
namespace json = boost::json;

namespace {
constexpr const char* kGrantsFile = "desktop-grants.json";

// A file that is there but cannot be read may have held an "off" the person chose; reading it
// as "every grant on" would switch terminal commands and real input back on behind their back.
std::map<std::string, std::string> allOff() {
  std::map<std::string, std::string> out;
  for (std::string_view name : kGrantNames) out[std::string(name)] = "off";
  return out;
}

// Whether anything at all is at `path` (a link, even a dangling one, included).
bool somethingAt(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

bool knownGrant(std::string_view name) {
  return std::find(std::begin(kGrantNames), std::end(kGrantNames), name) != std::end(kGrantNames);
}

std::map<std::string, std::string> loadGrants(const std::string& dir) {
  const std::string path = dir + "/" + kGrantsFile;
  auto text = base::readFile(path, 64 * 1024);
  if (!text) return somethingAt(path) ? allOff() : std::map<std::string, std::string>{};
  auto grants = decodeGrants(*text);
  if (!grants) return allOff();
  return std::move(*grants);
}

Result<std::map<std::string, std::string>> decodeGrants(std::string_view text) {
  std::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return fail("grants file is not a JSON object");
  std::map<std::string, std::string> out;
  for (const auto& [key, entry] : v.as_object()) {
    if (!knownGrant(key) || !entry.is_object()) continue;
    const json::value* choice = entry.as_object().if_contains("choice");
    if (choice && choice->is_string() &&
        (choice->as_string() == "on" || choice->as_string() == "off")) {
      out[std::string(key)] = std::string(choice->as_string());
    }
  }
  return out;
}

Status saveGrants(const std::string& dir, const std::map<std::string, std::string>& grants) {
  const std::string at = base::nowRFC3339();
  json::object o;
  for (std::string_view name : kGrantNames) {  // known names first, in their order
    auto it = grants.find(std::string(name));
    if (it == grants.end()) continue;
    json::object entry;
    entry["choice"] = it->second;
    entry["at"] = at;
    o[name] = std::move(entry);
  }
  if (auto made = base::makeDirs(dir, 0755); !made) return made;
  std::string path = dir + "/" + kGrantsFile;
  return base::writeAtomic(path, json::serialize(o), 0600,
                           path + "." + std::to_string(::getpid()) + ".tmp");
}

Status saveGrant(const std::string& dir, std::string_view name, bool on) {
  if (!knownGrant(name)) return fail("unknown grant");
  auto grants = loadGrants(dir);
  grants[std::string(name)] = on ? "on" : "off";
  return saveGrants(dir, grants);
}

}  // namespace qb::desktop
