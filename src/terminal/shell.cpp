#include "terminal/shell.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "base/strings.hpp"
#include "base/text.hpp"

namespace qb::terminal {

Shell pickShell(Os os, const std::function<std::string(std::string_view)>& getenv,
                const std::function<std::optional<std::string>(std::string_view)>& lookPath) {
  if (os == Os::kWindows) {
    std::string path = "powershell.exe";
    if (lookPath) {
      if (auto found = lookPath("pwsh.exe"); found && !found->empty()) path = *found;
    }
    return {path, {"-NoLogo", "-NonInteractive", "-Command"}};
  }
  std::string path = getenv ? std::string(base::trimAsciiSpace(getenv("SHELL"))) : std::string();
  if (path.empty()) path = os == Os::kDarwin ? "/bin/zsh" : "/bin/bash";
  return {path, {"-c"}};
}

std::string shellCommand(const Shell& sh, std::string_view command) {
  std::string name = sh.path;
  std::replace(name.begin(), name.end(), '\\', '/');
  if (const auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (name.starts_with("pwsh") || name.starts_with("powershell")) {
    return "[Console]::OutputEncoding=[Text.Encoding]::UTF8; "
           "$OutputEncoding=[Text.Encoding]::UTF8; " +
           std::string(command);
  }
  return std::string(command);
}

Status checkReq(const RunReq& req) {
  if (base::countCodePoints(req.command) > kMaxCommandChars) return fail(kCommandTooLong);
  struct stat info {};
  if (!req.cwd.starts_with('/') || ::stat(req.cwd.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return fail(kBadCwd);
  }
  return {};
}

}  // namespace qb::terminal
