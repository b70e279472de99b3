/*
 * Builds the line a person types to run the app with a command. On Linux it uses the installed
 * executable's path, written as ~/... when it lies under the home folder and the rest needs no
 * quoting, and otherwise in single quotes for a POSIX shell. Other systems get the bare program
 * name.
 */
#include "app/core/typed_command.hpp"

#include <algorithm>

#include "selfupdate/self.hpp"

namespace qb {
namespace {

// Characters a POSIX shell takes literally, so a path made only of them needs no quotes.
bool shellSafe(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
  });
}

std::string singleQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Each quote becomes '\'' (close, escaped quote, reopen), so a'b turns into 'a'\''b'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

std::string appCmd(const Deps& d, std::string_view command) {
  if (d.os != Os::kLinux) return "quorbel-app " + std::string(command);
  std::string exe = d.self ? d.self->installedExe() : d.dir() + "/quorbel-app";
  std::string shown;
  std::string home = d.home;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  // With home /home/u/ trimmed to /home/u, exe /home/u/bin/q gives ~/bin/q. The rest must be
  // shell-safe because ~ only expands when unquoted.
  if (!home.empty() && exe.starts_with(home + "/") && shellSafe(exe.substr(home.size()))) {
    shown = "~" + exe.substr(home.size());
  } else {
    shown = singleQuoted(exe);
  }
  return shown + " " + std::string(command);
}

}  // namespace qb
