#include "desktop/engine/extract.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "base/unique_fd.hpp"

namespace qb::desktop {
namespace fs = std::filesystem;

const std::string_view kEngineLicence =
    R"(agent-desktop, the desktop control engine carried by the Quorbel app

Copyright (c) Quorbel

Permission is hereby granted, free of charge, to any person obtaining a copy of this software
and associated documentation files (the "Software"), to deal in the Software without
restriction, including without limitation the rights to use, copy, modify, merge, publish,
distribute, sublicense, and/or sell copies of the Software, and to permit persons to whom the
Software is furnished to do so, subject to the following conditions:

The above copyright notice and this permission notice shall be included in all copies or
substantial portions of the Software.

THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR IMPLIED, INCLUDING
BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE AND
NONINFRINGEMENT. IN NO EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM,
DAMAGES OR OTHER LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,
OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE SOFTWARE.
)";

namespace {

constexpr std::size_t kHashFolderLen = 12;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Streams bytes into SHA-256; empty text when the library fails (it only does on allocation).
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
  }
  void add(const void* data, std::size_t n) {
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data, n) == 1;
  }
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    ok_ = ok_ && EVP_DigestFinal_ex(ctx_.get(), digest.data(), &len) == 1;
    if (!ok_) return {};
    return base::hexLower(std::span<const unsigned char>(digest.data(), len));
  }

 private:
  MdCtx ctx_;
  bool ok_ = false;
};

std::string payloadHash(std::span<const std::byte> payload) {
  Sha256 h;
  h.add(payload.data(), payload.size());
  return h.hex();
}

std::string_view asText(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Removes whatever is at `path` (a file, a link, a FIFO, a whole folder), never following a
// link; errors are left to the step that follows.
void removeAny(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// A real folder at `path`, made with 0755 when missing. Anything else there (a file, or a link
// that would send the engine somewhere else) is replaced.
Status ensureFolder(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    removeAny(path);
  }
  return base::makeDirs(path, 0755);
}

// Writes the temporary copy with mode 0755. A stale one (of any kind) is removed first and the
// new one made exclusively, so nothing planted there can take the write.
Status writeTemp(const std::string& tmp, std::span<const std::byte> payload) {
  removeAny(tmp);
  base::UniqueFd fd(
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
  if (!fd) return fail(base::errnoError("create", tmp));
  if (auto wrote = base::writeAll(fd.get(), asText(payload)); !wrote) {
    return fail(base::errnoError("write", tmp, wrote.error()));
  }
  if (::fsync(fd.get()) != 0) return fail(base::errnoError("fsync", tmp));
  if (::close(fd.release()) != 0) return fail(base::errnoError("close", tmp));
  // The umask may have taken bits off at creation.
  if (::chmod(tmp.c_str(), 0755) != 0) return fail(base::errnoError("chmod", tmp));
  return {};
}

// Renames `from` onto `to`; when that fails (a folder in the way), deletes `to` and tries once
// more.
Status moveOver(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  removeAny(to);
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return fail(base::errnoError("rename", from));
}

// Deletes every subfolder of `dir` but `keep`.
void deleteOthers(const std::string& dir, std::string_view keep) {
  std::error_code ec;
  std::vector<fs::path> old;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    if (it->path().filename() == keep || !it->is_directory(typeEc) || it->is_symlink(typeEc))
      continue;
    old.push_back(it->path());
  }
  for (const auto& p : old) removeAny(p.string());
}

}  // namespace

std::string_view engineFileName(Os os) {
  return os == Os::kWindows ? "agent-desktop.exe" : "agent-desktop";
}

std::string fileHash(const std::string& path) {
  // Opened without following a link and without blocking, so a FIFO or a planted link at the
  // path reads as "no such file" rather than holding the caller or vouching for another file.
  auto fd = base::openRegular(path, O_RDONLY);
  if (!fd) return {};
  Sha256 h;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    h.add(buf.data(), static_cast<std::size_t>(n));
  }
  return h.hex();
}

Result<std::string> extract(const std::string& dir, std::span<const std::byte> payload,
                            std::string_view name) {
  if (payload.empty()) return fail(kNoEngine);
  const std::string hash = payloadHash(payload);
  if (hash.empty()) return fail("cannot hash the engine");
  const std::string sub = hash.substr(0, kHashFolderLen);
  const std::string folder = dir + "/" + sub;
  const std::string target = folder + "/" + std::string(name);

  if (fileHash(target) != hash) {
    if (auto made = ensureFolder(folder); !made) return fail(made.error());
    const std::string tmp = target + "." + std::to_string(::getpid()) + ".tmp";
    if (auto wrote = writeTemp(tmp, payload); !wrote) {
      removeAny(tmp);
      return fail(wrote.error());
    }
    if (fileHash(tmp) != hash) {
      removeAny(tmp);
      return fail(kEngineHashMismatch);
    }
    if (auto moved = moveOver(tmp, target); !moved) {
      removeAny(tmp);
      return fail(moved.error());
    }
  }
  deleteOthers(dir, sub);
  return target;
}

void writeBeside(const std::string& path, std::span<const std::byte> data, mode_t mode) {
  if (data.empty()) return;
  const std::string_view want = asText(data);
  if (auto have = base::readFile(path, want.size()); have && *have == want) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && (info.st_mode & 07777) == mode) return;
  }
  const std::string tmp = path + "." + std::to_string(::getpid()) + ".tmp";
  if (base::writeAtomic(path, want, mode, tmp)) return;
  removeAny(path);
  (void)base::writeAtomic(path, want, mode, tmp);
}

Result<std::string> locateEngine(Os os, const std::string& executable, const std::string& dir,
                                 std::span<const std::byte> payload,
                                 std::span<const std::byte> clipboardOwner) {
  const auto licence = std::as_bytes(std::span(kEngineLicence.data(), kEngineLicence.size()));
  switch (os) {
    case Os::kWindows:
    case Os::kLinux: {
      auto path = extract(dir, payload, engineFileName(os));
      if (!path) return path;
      const std::string folder = fs::path(*path).parent_path().string();
      if (os == Os::kLinux)
        writeBeside(folder + "/" + std::string(kClipboardOwnerName), clipboardOwner, 0755);
      writeBeside(folder + "/" + std::string(kEngineLicenceName), licence, 0644);
      return path;
    }
    case Os::kDarwin: {
      // <bundle>/Contents/MacOS/<app> → <bundle>/Contents/Helpers/agent-desktop
      const fs::path exe(executable);
      const std::string path =
          (exe.parent_path().parent_path() / "Helpers" / "agent-desktop").string();
      std::error_code ec;
      if (executable.empty() || !fs::is_regular_file(path, ec)) return fail(kNoEngine);
      return path;
    }
  }
  return fail(kNoEngine);
}

bool engineAvailable(Os os, const std::string& executable, std::span<const std::byte> payload) {
  switch (os) {
    case Os::kWindows:
    case Os::kLinux:
      return !payload.empty();
    case Os::kDarwin:
      return locateEngine(os, executable, {}, payload).has_value();
  }
  return false;
}

}  // namespace qb::desktop
