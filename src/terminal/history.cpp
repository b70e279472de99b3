#include "terminal/history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <deque>
#include <mutex>
#include <string_view>

#include "base/files.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"

namespace qb::terminal {
namespace json = boost::json;
namespace {

// Every reader and writer of the history file in this process goes through this lock.
std::mutex historyMu;

// The file is read whole; past this much only its end is kept (and the file is rewritten), so a
// file that grew by other means cannot make the app read without bound.
constexpr std::size_t kReadCap = 32u << 20;

std::string historyPath(const std::string& appDir) {
  return appDir + "/" + std::string(kHistoryFile);
}

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\v\f") == std::string_view::npos;
}

struct Loaded {
  std::string text;
  bool missing = false;
  bool cutFront = false;  // only the end was read
};

Result<Loaded> load(const std::string& path) {
  auto opened = base::openRegular(path, O_RDONLY);
  if (!opened) {
    if (opened.error().is(base::kNotFound)) return Loaded{.missing = true};
    return fail(opened.error());
  }
  base::UniqueFd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(base::errnoError("stat", path));
  Loaded out;
  off_t from = 0;
  if (static_cast<std::uint64_t>(st.st_size) > kReadCap) {
    from = st.st_size - static_cast<off_t>(kReadCap);
    out.cutFront = true;
  }
  out.text.resize(static_cast<std::size_t>(st.st_size - from));
  std::size_t got = 0;
  while (got < out.text.size()) {
    const ssize_t n = ::pread(fd.get(), out.text.data() + got, out.text.size() - got,
                              from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(base::errnoError("read", path));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.text.resize(got);
  if (out.cutFront) {
    // The first line was cut somewhere inside; it is not a line of the history.
    const auto nl = out.text.find('\n');
    out.text.erase(0, nl == std::string::npos ? out.text.size() : nl + 1);
  }
  return out;
}

std::vector<std::string_view> nonBlankLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    if (!blank(line)) lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

Status append(const std::string& path, std::string_view line) {
  // Never through a link, and never held by a FIFO put in the history's place.
  auto opened = base::openRegular(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!opened) return fail(opened.error());
  base::UniqueFd fd = std::move(*opened);
  if (auto wrote = base::writeAll(fd.get(), line); !wrote)
    return fail(base::errnoError("write", path, wrote.error()));
  return {};
}

std::string text(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

json::object toJSON(const HistoryEntry& e) {
  json::object o;
  o["at"] = e.at;
  // Outside texts may hold stray bytes; the line stays valid JSON so it can be read back.
  o["command"] = base::toValidUtf8(e.command);
  o["cwd"] = base::toValidUtf8(e.cwd);
  if (e.exit) o["exit"] = *e.exit;
  o["ms"] = e.ms;
  if (!e.source.empty()) o["source"] = base::toValidUtf8(e.source);
  if (!e.conn.empty()) o["conn"] = base::toValidUtf8(e.conn);
  o["action"] = e.action;
  if (e.timedOut) o["timed_out"] = true;
  if (!e.by.empty()) o["by"] = e.by;
  return o;
}

std::optional<HistoryEntry> historyFromJSON(std::string_view line) {
  boost::system::error_code ec;
  json::value v = json::parse(line, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const json::object& o = v.get_object();
  HistoryEntry e;
  e.at = text(o, "at");
  e.command = text(o, "command");
  e.cwd = text(o, "cwd");
  if (const auto* x = o.if_contains("exit"); x && x->is_int64())
    e.exit = static_cast<int>(x->get_int64());
  if (const auto* x = o.if_contains("ms"); x && x->is_int64()) e.ms = x->get_int64();
  e.source = text(o, "source");
  e.conn = text(o, "conn");
  e.action = text(o, "action");
  if (const auto* x = o.if_contains("timed_out"); x && x->is_bool()) e.timedOut = x->get_bool();
  e.by = text(o, "by");
  return e;
}

Status appendHistory(const std::string& appDir, HistoryEntry e) {
  e.command = std::string(base::cutCodePoints(e.command, kHistoryCommandChars));
  const std::string line = json::serialize(toJSON(e)) + "\n";
  const std::string path = historyPath(appDir);

  std::lock_guard lock(historyMu);
  if (auto made = base::makeDirs(appDir, 0700); !made) return made;
  auto loaded = load(path);
  if (!loaded) return fail(loaded.error());
  if (loaded->missing) return append(path, line);

  const std::vector<std::string_view> lines = nonBlankLines(loaded->text);
  const bool torn = !loaded->text.empty() && loaded->text.back() != '\n';
  if (lines.size() < kHistoryLines && !torn && !loaded->cutFront) return append(path, line);

  std::string out;
  const std::size_t keep = std::min(lines.size(), kHistoryLines - 1);
  for (std::size_t i = lines.size() - keep; i < lines.size(); ++i) {
    out.append(lines[i]);
    out += '\n';
  }
  out += line;
  return base::writeAtomic(path, out, 0600, path + ".tmp");
}

Result<std::vector<HistoryEntry>> readHistory(const std::string& appDir, std::size_t count) {
  std::lock_guard lock(historyMu);
  auto loaded = load(historyPath(appDir));
  if (!loaded) return fail(loaded.error());
  if (loaded->missing) return std::vector<HistoryEntry>{};
  return parseHistory(loaded->text, count);
}

std::vector<HistoryEntry> parseHistory(std::string_view text, std::size_t count) {
  std::vector<HistoryEntry> out;
  const std::vector<std::string_view> lines = nonBlankLines(text);
  for (auto it = lines.rbegin(); it != lines.rend() && out.size() < count; ++it) {
    if (auto e = historyFromJSON(*it)) out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace qb::terminal
