#include "appfiles/log.hpp"

#include <unistd.h>

#include <mutex>
#include <vector>

#include "base/files.hpp"
#include "base/text.hpp"
#include "base/timefmt.hpp"

namespace qb::appfiles {
namespace {

std::mutex& logMutex() {
  static std::mutex mu;
  return mu;
}

struct Secrets {
  std::mutex mu;
  std::vector<std::string> values;
};
Secrets& secrets() {
  static Secrets s;
  return s;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// `line` cut to at most `max` bytes on a character boundary, marked with an ellipsis.
std::string capped(std::string line, std::size_t max) {
  if (line.size() <= max) return line;
  constexpr std::string_view kMark = "…";
  std::string out(base::cutBytes(line, max - kMark.size()));
  out += kMark;
  return out;
}

}  // namespace

void addSecret(std::string secret) {
  if (secret.empty()) return;
  auto& s = secrets();
  std::lock_guard lock(s.mu);
  for (const auto& v : s.values) {
    if (v == secret) return;
  }
  s.values.push_back(std::move(secret));
}

std::string redact(std::string text) {
  auto& s = secrets();
  std::lock_guard lock(s.mu);
  for (const auto& v : s.values) replaceAll(text, v, "<token>");
  return text;
}

std::string logText(std::string_view text) {
  std::string line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  replaceAll(line, "\r\n", "\n");
  replaceAll(line, "\n", " / ");
  // Hidden first, cut after: a cut can then never leave the beginning of a secret behind.
  return capped(redact(std::move(line)), kMaxLogText);
}

Status appendLog(const std::string& dir, std::string_view text) {
  std::lock_guard lock(logMutex());
  if (auto made = base::makeDirs(dir, 0755); !made) return made;
  const std::string path = dir + "/update.log";
  // Only the part of the log that can hold the lines kept is read, so an append costs the
  // same however large the file has grown (by hand, or by an older build without the cap).
  auto old = base::readTail(path, kLogLines * kMaxStoredLine);
  std::string_view kept;
  std::string restart;
  if (old) {
    kept = old->bytes;
    if (old->cut) {
      // The first line read is the end of a longer one.
      const std::size_t nl = kept.find('\n');
      kept = nl == std::string_view::npos ? std::string_view() : kept.substr(nl + 1);
    }
  } else if (!old.error().is(base::kNotFound)) {
    // A FIFO, link or folder in the log's place is not read; the rename below replaces a FIFO
    // or link with a fresh log, and the reason is its first line.
    restart = base::nowRFC3339() + " " +
              logText("update.log 을(를) 읽지 못해 새로 시작함: " + old.error().text());
    kept = restart;
  }
  const std::string out = nextLog(kept, base::nowRFC3339() + " " + logText(text));
  // Owner-only: the log names accounts, folders and commands of this person.
  return base::writeAtomic(path, out, 0600,
                           dir + "/update.log." + std::to_string(::getpid()) + ".tmp");
}

std::string nextLog(std::string_view old, std::string_view entry) {
  std::vector<std::string_view> lines;
  std::string_view rest = old;
  while (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }

  std::size_t keepFrom = lines.size() + 1 > kLogLines ? lines.size() + 1 - kLogLines : 0;
  std::string out;
  for (std::size_t i = keepFrom; i < lines.size(); ++i) {
    out += capped(std::string(lines[i]), kMaxStoredLine);
    out += '\n';
  }
  out += entry;
  out += '\n';
  return out;
}

}  // namespace qb::appfiles
