#include "apply/apply.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include "base/strings.hpp"
#include "link/http_client.hpp"

namespace qb::apply {
namespace {

using manifest::kNetwork;
using manifest::kVerify;
using manifest::kWrite;

std::string systemError(std::string_view what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

bool sameHex(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// The file being written and the hash of what went into it. Whatever ends it, the destructor
// closes the file and, unless the download was kept, deletes it.
class Target {
 public:
  explicit Target(std::string path) : path_(std::move(path)) {}
  ~Target() {
    if (fd_ >= 0) ::close(fd_);
    if (created_ && !kept_) ::unlink(path_.c_str());
  }
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  // Creates or truncates the file. O_NOFOLLOW keeps a symbolic link planted at the path from
  // sending the bytes elsewhere, and O_NONBLOCK keeps a FIFO without a reader from holding the
  // download up; anything but a regular file is refused and left as it was.
  Status open() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                 0666);
    if (fd_ < 0) return fail(systemError(path_, errno));
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(systemError(path_, errno));
    if (!S_ISREG(st.st_mode)) return fail(path_ + ": 일반 파일이 아님");
    created_ = true;
    hash_.reset(EVP_MD_CTX_new());
    if (!hash_ || EVP_DigestInit_ex(hash_.get(), EVP_sha256(), nullptr) != 1)
      return fail("SHA-256 준비 실패");
    return {};
  }

  Status write(std::string_view chunk) {
    EVP_DigestUpdate(hash_.get(), chunk.data(), chunk.size());
    while (!chunk.empty()) {
      const ssize_t n = ::write(fd_, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(systemError(path_, errno));
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  // The SHA-256 of everything written, as 64 lowercase hex digits.
  std::string digest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(hash_.get(), md, &len);
    return base::hexLower(std::span<const unsigned char>(md, len));
  }

  // Closes the file and keeps it; a failure to close is an error and the file goes.
  Status keep() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail(systemError(path_, errno));
    kept_ = true;
    return {};
  }

 private:
  struct FreeHash {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };

  std::string path_;
  int fd_ = -1;
  bool created_ = false;
  bool kept_ = false;
  std::unique_ptr<EVP_MD_CTX, FreeHash> hash_;
};

}  // namespace

Status downloadLimit(const Context& ctx, manifest::Client& client, std::string_view url,
                     std::string_view sha256, const std::string& path, std::int64_t limit) {
  if (!manifest::allowedHost(url, client.rules()))
    return fail(Error::of(kVerify, "허용 안 된 주소 " + std::string(url)));
  const auto max = static_cast<std::uint64_t>(std::max<std::int64_t>(limit, 0));

  // The sink runs on the HTTP client's thread; what it records is read here only after the
  // request has ended.
  Target file(path);
  std::optional<Error> failed;
  std::uint64_t received = 0;
  const link::HttpSink sink{
      .head =
          [&](const link::HttpHead& h) {
            if (h.status != 200) return false;
            if (h.contentLength && *h.contentLength > max) {
              failed =
                  Error::of(kVerify, "파일이 너무 큼(" + std::to_string(*h.contentLength) + ")");
              return false;
            }
            if (auto st = file.open(); !st) {
              failed = Error::of(kWrite, st.error().text());
              return false;
            }
            return true;
          },
      .body =
          [&](std::string_view chunk) {
            received += chunk.size();
            if (auto st = file.write(chunk); !st) {
              failed = Error::of(kNetwork, st.error().text());
              return false;
            }
            return true;
          },
  };
  const link::HttpHeaders headers{{"User-Agent", "QuorbelUpdater/" + client.rules().version}};
  // One byte past the limit is enough to know the file is too large.
  auto r = client.http().stream(ctx, url, headers, static_cast<std::size_t>(max) + 1, sink);
  if (!r) {
    if (r.error().is(kVerify)) return fail(r.error());
    return fail(Error::of(kNetwork, r.error().text()));
  }
  const int status = r->head.status;
  if (status >= 500 || status == 429) return fail(Error::of(kNetwork, std::to_string(status)));
  if (status != 200) return fail(Error::of(kVerify, "zip 주소 응답 " + std::to_string(status)));
  if (failed) return fail(*failed);
  if (received > max) return fail(Error::of(kVerify, "파일이 너무 큼"));

  const std::string got = file.digest();
  if (!sameHex(got, base::trimUnicodeSpace(sha256)))
    return fail(
        Error::of(kVerify, "sha256 이 다름(기대 " + std::string(sha256) + ", 받은 " + got + ")"));
  if (auto st = file.keep(); !st) return fail(Error::of(kWrite, st.error().text()));
  return {};
}

}  // namespace qb::apply
