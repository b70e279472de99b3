/*
 * Keeps each engine session as one JSON file in its own folder under the home directory's sessions
 * folder, named by an id made of a UTC timestamp, a hyphen and a random hex part. startSession
 * creates the folder and writes the first record. endSession and setOverlay read the whole object
 * back, change one member and write it all again, so members they do not touch survive.
 * Caller-given ids pass validSessionId before any path is built from them, which keeps each id to
 * a single folder name. Reads are capped in size and must parse to a JSON object.
 */
#include "agentdesktop/sessions.hpp"

#include <sys/stat.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <ctime>

#include "base/files.hpp"
#include "base/random.hpp"
#include "base/timefmt.hpp"

namespace qb::agentdesktop {

namespace json = boost::json;

namespace {

// Cap handed to base::readFile, so a session file longer than 64 KiB is reported as a read failure
// rather than parsed.
constexpr std::size_t kSessionFileMax = 64 * 1024;

// Position 0 takes only an ASCII letter or digit; later positions also take underscore, dot and
// hyphen. For example "a.b" passes while ".a" and "-a" fail on their first character.
bool idChar(char c, bool first) {
  const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return alnum || (!first && (c == '_' || c == '.' || c == '-'));
}

std::filesystem::path sessionFile(const std::filesystem::path& home, std::string_view id) {
  return home / "sessions" / std::string(id) / "session.json";
}

// A read error passes through unchanged; text that is not JSON, or is a JSON array or scalar,
// gives the "unreadable session file" error instead.
Result<json::object> readSession(const std::filesystem::path& home, std::string_view id) {
  auto text = base::readFile(sessionFile(home, id).string(), kSessionFileMax);
  if (!text) return std::unexpected(std::move(text.error()));
  boost::system::error_code ec;
  json::value v = json::parse(*text, ec);
  if (ec || !v.is_object())
    return std::unexpected(Error("session " + std::string(id) + ": unreadable session file"));
  return std::move(v.get_object());
}

// The object goes out as one line plus a newline, through writeAtomic with mode 0600, replacing
// whatever file was there.
Status writeSession(const std::filesystem::path& home, std::string_view id, const json::object& o) {
  return base::writeAtomic(sessionFile(home, id).string(), json::serialize(o) + "\n", 0600);
}

Status checkId(std::string_view id) {
  if (!validSessionId(id)) return std::unexpected(Error("not a session id: " + std::string(id)));
  return {};
}

}  // namespace

// The length is checked before the loop, so an empty id or one over 128 characters fails at once;
// each character then goes through idChar, with only index 0 under the stricter first-character
// rule.
bool validSessionId(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (!idChar(id[i], i == 0)) return false;
  }
  // "." and ".." pass the pattern's first character rule only when alone: they cannot, since
  // the first character is a letter or digit.
  return true;
}

Result<std::string> startSession(const std::filesystem::path& home, SessionStart options) {
  // The id built below always passes validSessionId, so no checkId call is made here.
  if (home.empty()) return std::unexpected(Error("AGENT_DESKTOP_HOME is not set"));
  // Sortable by time, unique by the random part.
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  // The format writes 16 characters for a four-digit year, well inside the 32-byte buffer.
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  const std::string id = std::string(stamp) + "-" + base::randomHex(4);
  const auto folder = home / "sessions" / id;
  // The folder must exist before writeSession, which writes session.json inside it; mode 0700
  // keeps it to the owner.
  if (auto made = base::makeDirs(folder.string(), 0700); !made)
    return std::unexpected(made.error());
  json::object o;
  o["id"] = id;
  o["started_at"] = base::nowRFC3339();
  // Null marks the session as open; endSession treats null, an absent member or an empty string as
  // open.
  o["ended_at"] = nullptr;
  o["pid"] = static_cast<std::int64_t>(getpid());
  o["cursor"] = options.cursor;
  o["trace"] = options.trace;
  // If this write fails, the folder made above is not removed, and no id is returned.
  if (auto wrote = writeSession(home, id, o); !wrote) return std::unexpected(wrote.error());
  return id;
}

Status endSession(const std::filesystem::path& home, std::string_view id) {
  if (auto ok = checkId(id); !ok) return ok;
  auto o = readSession(home, id);
  if (!o) return std::unexpected(o.error());
  // A non-empty string, or any other non-null value, counts as already ended; returning without a
  // write keeps the first end time.
  const json::value* ended = o->if_contains("ended_at");
  if (ended != nullptr && !ended->is_null() && !(ended->is_string() && ended->get_string().empty()))
    return {};
  (*o)["ended_at"] = base::nowRFC3339();
  return writeSession(home, id, *o);
}

Status setOverlay(const std::filesystem::path& home, std::string_view id, bool enabled,
                  std::string_view fill, std::string_view rim, std::string_view accent) {
  if (auto ok = checkId(id); !ok) return ok;
  auto o = readSession(home, id);
  if (!o) return std::unexpected(o.error());
  // The whole cursor_overlay object is replaced on each call; an empty colour leaves its key out
  // instead of storing an empty string.
  json::object overlay;
  overlay["enabled"] = enabled;
  if (!fill.empty()) overlay["fill"] = fill;
  if (!rim.empty()) overlay["rim"] = rim;
  if (!accent.empty()) overlay["accent"] = accent;
  (*o)["cursor_overlay"] = std::move(overlay);
  return writeSession(home, id, *o);
}

}  // namespace qb::agentdesktop
