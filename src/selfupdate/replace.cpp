/*
 * Puts a new executable in place of an installed one. copyExe makes the target's folder, streams
 * the source into `<target>.new` through writeExecutable, and hands that to replaceFile.
 * replaceFile renames it straight over the target, or on Windows goes through swapAside. swapAside
 * touches files only through a FileOps table: realFileOps supplies the real calls and another
 * table can stand in for them. samePath compares two paths after resolving links with realpath and
 * folding them with cleanPath.
 */
#include "selfupdate/replace.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "base/files.hpp"
#include "platform/look_path.hpp"
#include "selfupdate/write_exe.hpp"

namespace qb::selfupdate {
namespace {

// The path with "." and ".." folded and repeated separators collapsed; Windows writes
// back-slashes and keeps a drive ("C:") as the root.
std::string cleanPath(Os os, std::string_view path) {
  const char sep = os == Os::kWindows ? '\\' : '/';
  // A leading separator makes the result rooted; on Windows a drive such as "C:" is instead
  // detected as the first part below.
  const bool rooted = !path.empty() && platform::isPathSeparator(os, path.front());
  std::vector<std::string_view> parts;
  std::size_t volume = 0;  // leading parts ".." never removes
  std::size_t i = 0;
  // The bound is `<=` so the text after the last separator is also taken as a part; a trailing
  // separator yields an empty part that is skipped.
  while (i <= path.size()) {
    std::size_t j = i;
    while (j < path.size() && !platform::isPathSeparator(os, path[j])) ++j;
    const std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    // A two-character part ending in ':' at the start of an unrooted Windows path is a drive. With
    // volume set to 1, ".." cannot pop it: "C:\a\..\.." pushes "C:", pushes "a", pops "a", then
    // drops the last "..", giving "C:\".
    if (parts.empty() && !rooted && os == Os::kWindows && part.size() == 2 && part[1] == ':') {
      parts.push_back(part);
      volume = 1;
      continue;
    }
    // ".." removes the previous part unless that part is the drive or is itself a "..". Leading
    // ".." in a relative path therefore pile up: "../../a" stays as it is.
    if (part == ".." && parts.size() > volume && parts.back() != "..") {
      parts.pop_back();
      continue;
    }
    // Above a root or a drive there is nothing to climb to, so "/.." becomes "/".
    if (part == ".." && (rooted || volume == 1)) continue;
    parts.push_back(part);
  }
  std::string out = rooted ? std::string(1, sep) : std::string();
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += sep;
    out += parts[k];
  }
  // A lone drive gets a trailing separator, so "C:" comes out as "C:\".
  if (volume == 1 && parts.size() == 1) out += sep;
  // A relative path that folds away entirely, such as "a/..", becomes ".".
  if (out.empty()) out = ".";
  return out;
}

// When realpath fails (for example on a missing file), the path comes back unchanged, so samePath
// still compares the cleaned text.
std::string resolved(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string out(real);
  ::free(real);  // NOLINT(cppcoreguidelines-no-malloc): realpath allocates with malloc
  return out;
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Opens the source following links and feeds it to writeExecutable in 64 KiB reads. A read of 0
// bytes gives the empty view that ends the file. EINTR is retried, and any other read error aborts
// the write, which removes `fresh`.
Status copyInto(const std::string& source, const std::string& fresh) {
  auto in = base::openRegular(source, O_RDONLY, 0, base::Links::kFollow);
  if (!in) return fail(in.error());
  std::array<char, 65536> buf{};
  const int fd = in->get();
  return writeExecutable(fresh, [&]() -> Result<std::string_view> {
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n >= 0) return std::string_view(buf.data(), static_cast<std::size_t>(n));
      if (errno != EINTR) return fail(base::errnoError("read", source));
    }
  });
}

}  // namespace

bool samePath(Os os, const std::string& a, const std::string& b) {
  std::string x = cleanPath(os, resolved(a));
  std::string y = cleanPath(os, resolved(b));
  // Linux compares bytes exactly; every other Os folds ASCII letters only, so non-ASCII case
  // differences still count as different paths.
  if (os == Os::kLinux) return x == y;
  return std::ranges::equal(x, y, [](char l, char r) { return lowerAscii(l) == lowerAscii(r); });
}

const FileOps& realFileOps() {
  // Built once on first call; every caller gets the same table.
  static const FileOps kOps{
      .rename = [](const std::string& from, const std::string& to) -> Status {
        if (::rename(from.c_str(), to.c_str()) != 0)
          return fail(base::errnoError("rename", from + " " + to));
        return {};
      },
      .remove = [](const std::string& path) -> Status {
        std::error_code ec;
        // remove_all on a missing path reports no error, which gives the "missing is success"
        // rule.
        std::filesystem::remove_all(path, ec);
        if (ec) return fail("remove " + path + ": " + ec.message());
        return {};
      },
      .exists =
          [](const std::string& path) {
            struct stat st {};
            // lstat, not stat, so a dangling link still counts as something present.
            return ::lstat(path.c_str(), &st) == 0;
          },
  };
  return kOps;
}

Status swapAside(const std::string& fresh, const std::string& target, const FileOps& ops) {
  const std::string old = target + ".old";
  // A copy still running keeps its .old file; the swap goes on without removing it then.
  (void)ops.remove(old);
  // Records whether the target really went aside, so the rollback below only renames `.old` back
  // when it was made.
  bool movedAside = false;
  if (ops.exists(target)) {
    // If the target cannot be moved aside, the fresh copy is discarded and the target is left as
    // it was.
    if (auto st = ops.rename(target, old); !st) {
      (void)ops.remove(fresh);
      return st;
    }
    movedAside = true;
  }
  if (auto st = ops.rename(fresh, target); !st) {
    // The move failed after the target went aside, so the original is put back and `target` is not
    // left missing.
    if (movedAside) (void)ops.rename(old, target);
    (void)ops.remove(fresh);
    return st;
  }
  (void)ops.remove(old);
  return {};
}

Status replaceFile(const std::string& fresh, const std::string& target, Os os, const FileOps& ops) {
  // Only Windows needs the aside step; elsewhere a rename replaces even a running executable in
  // one step.
  if (os == Os::kWindows) return swapAside(fresh, target, ops);
  return ops.rename(fresh, target);
}

Status copyExe(const std::string& source, const std::string& target, Os os) {
  if (auto st = base::makeDirs(platform::parentDir(os, target), 0755); !st) return st;
  // The `.new` name sits beside the target, in the same folder, so the later rename stays within
  // one file system.
  const std::string fresh = target + ".new";
  if (auto st = copyInto(source, fresh); !st) return st;
  return replaceFile(fresh, target, os);
}

}  // namespace qb::selfupdate
