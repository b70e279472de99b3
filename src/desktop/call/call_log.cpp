#include "desktop/call/call_log.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <deque>
#include <mutex>
#include <string_view>

#include "base/files.hpp"
#include "base/text.hpp"

namespace qb::desktop {
namespace {

constexpr std::size_t kEngineCodeBytes = 40;
// Our own lines stay far below 2 KiB (a tool name is cut to 64 bytes, an app to 256), so 500
// of them fit; reading only this much keeps a garbage or grown log from being read whole.
constexpr std::size_t kReadBytes = 1024 * 1024;

std::mutex& logMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string logError(const CallResult& r) {
  if (!r.ok) return r.error;
  if (!r.isError) return {};
  if (r.code.empty()) return "engine";
  return "engine:" + std::string(base::cutBytes(r.code, kEngineCodeBytes));
}

std::string callLogLine(const CallLogEntry& e) {
  boost::json::object o;
  o["at"] = e.at;
  o["tool"] = e.tool;
  if (!e.app.empty()) o["app"] = e.app;
  o["ok"] = e.ok;
  if (!e.error.empty()) o["error"] = e.error;
  if (e.headed) o["headed"] = true;
  return boost::json::serialize(o);
}

void appendCallLog(const std::string& dir, const CallLogEntry& e) {
  const std::lock_guard lock(logMutex());
  if (!base::makeDirs(dir, 0755)) return;
  const std::string path = dir + "/" + kCallLogName;

  std::deque<std::string_view> lines;
  // Anything unreadable (missing, a folder, a FIFO, a link) is started afresh.
  auto old = base::readTail(path, kReadBytes);
  if (old) {
    std::string_view rest = old->bytes;
    if (old->cut) {
      // The first line is only the end of one: drop it.
      const auto nl = rest.find('\n');
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    }
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      if (!line.empty()) lines.push_back(line);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      if (lines.size() >= kCallLogLines) lines.pop_front();
    }
  }

  std::string text;
  for (std::string_view l : lines) text.append(l).append("\n");
  text.append(callLogLine(e)).append("\n");
  // A lost line after a power cut is acceptable; a disk flush on every tool call is not.
  (void)base::writeAtomic(path, text, 0600, {}, base::Sync::kNone);
}

}  // namespace qb::desktop
