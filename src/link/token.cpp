#include "link/token.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/files.hpp"

namespace qb::link {
namespace {

namespace fs = std::filesystem;

// A token is short; anything larger than this is not a token file we wrote.
constexpr std::size_t kMaxTokenFile = 64 * 1024;

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

Status SaveToken(const fs::path& dir, std::string_view token) {
  if (auto st = base::make_dirs(dir.string(), 0700); !st) return st;
  std::string content(token);
  content += '\n';
  // The fixed temporary name means a write cut short by a crash is overwritten next time
  // rather than left behind under a new name.
  return base::write_atomic((dir / kTokenFile).string(), content, 0600, (dir / kTokenTempFile).string());
}

std::string LoadToken(const fs::path& dir) {
  auto content = base::read_file((dir / kTokenFile).string(), kMaxTokenFile);
  if (!content) return {};
  return DecodeToken(*content);
}

std::string DecodeToken(std::string_view content) { return std::string(trim(content)); }

bool TokenGone(const fs::path& dir) {
  const fs::path path = dir / kTokenFile;
  struct stat st{};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

Status ClearToken(const fs::path& dir) {
  const fs::path path = dir / kTokenFile;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(base::errno_error("remove", path.string()));
  return {};
}

}  // namespace qb::link
