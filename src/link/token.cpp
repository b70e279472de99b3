#include "link/token.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "base/text.hpp"

namespace qb::link {
namespace {

namespace fs = std::filesystem;

// The token, its newline and some white space a hand edit may have added around it.
constexpr std::size_t kMaxTokenFile = kMaxToken + 64;

Error badToken(std::string text) {
  return Error(std::string(kBadToken.text) + ": " + std::move(text), kBadToken);
}

}  // namespace

Status checkToken(std::string_view token) {
  if (token.empty()) return fail(badToken("비어 있음"));
  if (token.size() > kMaxToken) {
    return fail(badToken("너무 김 (" + std::to_string(token.size()) + " 바이트, 최대 " +
                         std::to_string(kMaxToken) + ")"));
  }
  for (const char c : token) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return fail(badToken("공백이나 제어 문자가 있음"));
  }
  if (!base::validUtf8(token)) return fail(badToken("UTF-8 이 아님"));
  return {};
}

Status saveToken(const fs::path& dir, std::string_view token) {
  if (auto ok = checkToken(token); !ok) return ok;
  if (auto st = base::makeDirs(dir.string(), 0700); !st) return st;
  std::string content(token);
  content += '\n';
  // The fixed temporary name means a write cut short by a crash is overwritten next time
  // rather than left behind under a new name.
  return base::writeAtomic((dir / kTokenFile).string(), content, 0600,
                           (dir / kTokenTempFile).string());
}

std::string loadToken(const fs::path& dir) {
  auto content = base::readFile((dir / kTokenFile).string(), kMaxTokenFile);
  if (!content) return {};
  return decodeToken(*content);
}

std::string decodeToken(std::string_view content) {
  return std::string(base::trimAsciiSpace(content));
}

Result<std::string> readToken(const fs::path& dir) {
  auto content = base::readFile((dir / kTokenFile).string(), kMaxTokenFile);
  if (!content) {
    if (content.error().is(base::kNotFound)) return std::string();
    return fail(badToken(content.error().text()));
  }
  // SaveToken always ends the file with a newline; a file without one was cut short.
  if (!content->empty() && content->back() != '\n')
    return fail(badToken("줄바꿈으로 끝나지 않음 (잘린 파일)"));
  const std::string_view token = base::trimAsciiSpace(*content);
  if (auto ok = checkToken(token); !ok) return fail(ok.error());
  return std::string(token);
}

bool tokenGone(const fs::path& dir) {
  const fs::path path = dir / kTokenFile;
  struct stat st {};
  // lstat: a link in the token's place, even one to nothing, is something there, not a token
  // that was removed.
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

Status clearToken(const fs::path& dir) {
  const fs::path path = dir / kTokenFile;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail(base::errnoError("remove", path.string()));
  return {};
}

}  // namespace qb::link
