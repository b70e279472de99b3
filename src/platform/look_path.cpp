/*
 * String logic for PATH lists, joining and splitting paths, and probing candidates, taking Os as a
 * value so the Windows rules run on any system.
 */
#include "platform/look_path.hpp"

#include <algorithm>

namespace qb::platform {

bool isPathSeparator(Os os, char c) { return c == '/' || (os == Os::kWindows && c == '\\'); }

char pathListSeparator(Os os) { return os == Os::kWindows ? ';' : ':'; }

std::vector<std::string> splitPathList(Os os, std::string_view list) {
  const char sep = pathListSeparator(os);
  std::vector<std::string> out;
  std::size_t start = 0;
  // `<=` allows one more pass after the last separator; "a::b" with ':' gives ends 1, 2 and 4, so
  // "a" and "b" are kept and the empty middle is skipped because end equals start.
  while (start <= list.size()) {
    const auto end = std::min(list.find(sep, start), list.size());
    if (end > start) out.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string joinPath(Os os, std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && !isPathSeparator(os, out.back())) out += os == Os::kWindows ? '\\' : '/';
  out += name;
  return out;
}

std::string_view baseName(Os os, std::string_view path) {
  for (std::size_t i = path.size(); i-- > 0;) {
    if (isPathSeparator(os, path[i])) return path.substr(i + 1);
  }
  return path;
}

std::string parentDir(Os os, std::string_view path) {
  for (std::size_t i = path.size(); i-- > 0;) {
    // For "/bin" the only separator is at 0, so the root "/" is kept rather than an empty string.
    if (isPathSeparator(os, path[i])) return std::string(path.substr(0, i == 0 ? 1 : i));
  }
  return ".";
}

std::string lookPath(Os os, std::span<const std::string> dirs, std::span<const std::string> names,
                     const ProgramCheck& isProgram) {
  // Folders are the outer loop, so an earlier folder wins over an earlier name.
  for (const auto& dir : dirs) {
    for (const auto& name : names) {
      std::string path = joinPath(os, dir, name);
      if (isProgram(path)) return path;
    }
  }
  return {};
}

}  // namespace qb::platform
