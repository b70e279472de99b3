/*
 * Turns a command that names a Windows batch file into a cmd.exe call whose arguments reach the
 * script through environment variables, and passes every other command through unchanged.
 * prepBatch checks each item with unsafeForCmd and hands the list to batchLine. batchLine names
 * one QUORBEL_BAT_<i> variable per non-empty item and quotes its value with batchQuote. The raw
 * line is then the cmd.exe path quoted by windowsArg, followed by that line.
 */
#include "agent/run/batch.hpp"

#include <cctype>

namespace qb::agent {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool unsafeForCmd(std::string_view s) {
  // The view is built with length 3 so that the NUL is part of the set; a plain literal would end
  // at it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos;
}

}  // namespace

bool isBatch(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  const std::string_view base = slash == path.npos ? path : path.substr(slash + 1);
  const auto dot = base.rfind('.');
  if (dot == base.npos) return false;
  // The extension is lower-cased so "RUN.CMD" matches; "a.cmd.txt" gives ".txt", and "x.bat/y" has
  // no dot in its base, so both are false.
  const std::string ext = lower(base.substr(dot));
  return ext == ".cmd" || ext == ".bat";
}

std::string batchQuote(std::string_view item) {
  std::string out;
  out.reserve(item.size() + 8);
  std::size_t slashes = 0;
  for (char c : item) {
    if (c == '"') {
      out.append(slashes, '\\');
      out += '"';
    }
    slashes = c == '\\' ? slashes + 1 : 0;
    out += c;
  }
  out.append(slashes, '\\');
  return out;
}

BatchLine batchLine(const std::vector<std::string>& items) {
  BatchLine b;
  // /d skips AutoRun commands, /v:OFF keeps a ! in a value from delayed expansion, and /s makes
  // cmd.exe drop only the first and last quote after /c.
  b.line = "/d /e:ON /v:OFF /s /c \"";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) b.line += ' ';
    if (items[i].empty()) {
      b.line += "\"\"";
      continue;
    }
    // The name follows the item's position, so an empty item leaves a gap: items {"a.cmd", "",
    // "x"} give only QUORBEL_BAT_0 and QUORBEL_BAT_2.
    const std::string name = "QUORBEL_BAT_" + std::to_string(i);
    b.line += "\"%" + name + "%\"";
    b.env.push_back(name + "=" + batchQuote(items[i]));
  }
  b.line += '"';
  return b;
}

std::string windowsArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == arg.npos) return std::string(arg);
  std::string out = "\"";
  std::size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // Backslashes count only before a quote: double them there and escape the quote.
    out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, '\\');
  out += '"';
  return out;
}

Result<Prepared> prepBatch(Os os, const Cmd& cmd, const std::vector<std::string>& appEnv,
                           std::string_view systemRoot) {
  if (os != Os::kWindows || !isBatch(cmd.path)) return Prepared{cmd.path, cmd.args, cmd.env, {}};
  if (cmd.path.find('"') != std::string::npos || unsafeForCmd(cmd.path)) return fail(kBadBatchArg);
  std::vector<std::string> items{cmd.path};
  for (const auto& a : cmd.args) {
    if (unsafeForCmd(a)) return fail(kBadBatchArg);
    items.push_back(a);
  }
  BatchLine b = batchLine(items);
  Prepared p;
  // With an empty systemRoot this is C:\Windows\System32\cmd.exe.
  p.path = std::string(systemRoot.empty() ? std::string_view("C:\\Windows") : systemRoot) +
           "\\System32\\cmd.exe";
  p.env = cmd.env.empty() ? appEnv : cmd.env;
  p.env.insert(p.env.end(), b.env.begin(), b.env.end());
  p.rawLine = windowsArg(p.path) + " " + b.line;
  return p;
}

}  // namespace qb::agent
