/*
 * Implements Self: where the installed copy sits on each OS, installing the running copy over it,
 * placing a newer release and removing it. update runs cleanOld, goes on only when the running
 * executable is the installed one, and loads the manifest. It then picks this platform's asset and
 * downloads it under a size cap into a work folder that WorkFolder deletes on every return. The
 * download is placed by copy on Windows, bundle replacement on macOS or tar extraction on Linux.
 * install refuses to overwrite a newer installed copy, and on macOS installs the whole enclosing
 * .app when there is one.
 */
#include "selfupdate/self.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>

#include "apply/apply.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"
#include "manifest/manifest.hpp"
#include "platform/look_path.hpp"
#include "selfupdate/replace.hpp"
#include "versions/versions.hpp"

namespace qb::selfupdate {
namespace {

constexpr std::int64_t kMiB = 1024 * 1024;

// Empty and "dev" builds never update and skip the newer-installed check in install.
bool updatable(const std::string& version) { return !version.empty() && version != "dev"; }

void removeQuietly(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// The bundle a macOS executable sits in (".../X.app/Contents/MacOS/exe"), or empty.
std::string enclosingBundle(const std::string& exe) {
  // Darwin separator rules are used whatever the host, since the bundle layout is a macOS one.
  const auto parent = [](std::string_view p) { return platform::parentDir(Os::kDarwin, p); };
  const auto name = [](std::string_view p) { return platform::baseName(Os::kDarwin, p); };
  const std::string macos = parent(exe);
  const std::string contents = parent(macos);
  const std::string bundle = parent(contents);
  // "/Apps/X.app/Contents/MacOS/exe" gives "/Apps/X.app"; an executable outside that exact layout
  // gives empty and is copied as a plain file.
  if (name(macos) != "MacOS" || name(contents) != "Contents" || !name(bundle).ends_with(".app"))
    return {};
  return bundle;
}

std::string assetKey(Os os, std::string_view arch) {
  // Windows and macOS ignore arch; on Linux only "arm64" picks the arm build and any other arch
  // gets amd64.
  if (os == Os::kWindows) return "windows-amd64";
  if (os == Os::kDarwin) return "darwin-universal";
  return arch == "arm64" ? "linux-arm64" : "linux-amd64";
}

// The announced size with room to spare, or the executable limit when the size is unknown. An
// announced size near the top of the range stops short of it, leaving the downloader room to read
// one byte past its limit without overflowing.
std::int64_t downloadCap(std::int64_t size, std::int64_t unknown) {
  constexpr std::int64_t kHighest = std::numeric_limits<std::int64_t>::max() - kMiB;
  if (size <= 0) return unknown;
  // With kHighest = max − 1 MiB, a size of 10 MiB gives 11 MiB, and a size of 0 or less gives
  // `unknown`. Any size from max − 2 MiB upward is capped at kHighest.
  if (size >= kHighest - kMiB) return kHighest;
  return size + kMiB;
}

// Removes the update work folder however the attempt ends.
class WorkFolder {
 public:
  explicit WorkFolder(std::string path) : path_(std::move(path)) {}
  ~WorkFolder() { removeQuietly(path_); }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;

  // Clears what an earlier attempt left at the path and then makes an empty folder; both failures
  // are tagged kWrite.
  Status recreate() const {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (ec) return fail(Error::of(manifest::kWrite, "remove " + path_ + ": " + ec.message()));
    if (auto st = base::makeDirs(path_, 0755); !st)
      return fail(Error::of(manifest::kWrite, st.error().text()));
    return {};
  }

 private:
  std::string path_;
};

}  // namespace

std::string Self::installedExe() const {
  if (os == Os::kWindows) return platform::joinPath(os, names.dir, names.winExe);
  // On macOS the executable lives inside the bundle, so its path follows bundlePath.
  if (os == Os::kDarwin) return bundlePath() + "/Contents/MacOS/" + names.macExec;
  return platform::joinPath(os, names.dir, names.linuxExe);
}

std::string Self::bundlePath() const { return platform::joinPath(os, names.dir, names.macApp); }

// Any kind but missing counts, so a folder or link at that name is treated as installed.
bool Self::installed() const { return base::fileKind(installedExe()) != base::FileKind::kMissing; }

std::string Self::installedVersion() const {
  // Without an Out runner or an installed copy there is nothing to ask, so the version is empty.
  if (!out || !installed()) return {};
  auto printed = out(installedExe(), {"--version"});
  if (!printed) return {};
  std::string v(base::trimUnicodeSpace(*printed));
  // Anything that compares below "0" under versions::compareVersions is treated as no usable
  // version.
  if (v.empty() || v == "dev" || versions::compareVersions(v, "0") < 0) return {};
  return v;
}

Result<std::string> Self::install() const {
  const std::string target = installedExe();
  if (!exe) return fail("실행 파일 경로를 알 수 없다");
  auto running = exe();
  if (!running) return fail(running.error());
  // Already running as the installed copy: there is nothing to copy, and the path is returned as
  // success.
  if (samePath(os, *running, target)) return target;

  if (updatable(current)) {
    const std::string have = installedVersion();
    // Only a known and strictly newer installed version stops the install; an equal or older one
    // is overwritten.
    if (!have.empty() && versions::compareVersions(have, current) > 0)
      return fail(Error::of(kInstalledNewer, "설치본 " + have + ", 이 사본 " + current));
  }
  if (os == Os::kDarwin) {
    if (std::string bundle = enclosingBundle(*running); !bundle.empty()) {
      if (auto st = installBundle(bundle); !st) return fail(st.error());
      return target;
    }
  }
  if (auto st = copyExe(*running, target, os); !st) return fail(st.error());
  return target;
}

void Self::cleanOld() const {
  // On macOS the .old and .new leftovers sit beside the bundle folder, elsewhere beside the
  // executable.
  const std::string base = os == Os::kDarwin ? bundlePath() : installedExe();
  removeQuietly(base + ".old");
  removeQuietly(base + ".new");
}

Result<bool> Self::update(const Context& ctx) const {
  // Runs before any early return, so each check clears leftovers of an earlier replacement.
  cleanOld();
  // false means no update was placed, not an error.
  if (!updatable(current) || !installed() || !exe) return false;
  // Only the installed copy updates itself; a download started from elsewhere does not.
  auto running = exe();
  if (!running || !samePath(os, *running, installedExe())) return false;
  if (!http) return false;

  auto release = manifest::loadRelease(ctx, *http, names.manifest);
  if (!release) return fail(release.error());
  // An empty or not strictly newer release version is not an update.
  if (release->version.empty() || versions::compareVersions(release->version, current) <= 0)
    return false;

  const std::string key = assetKey(os, arch);
  const auto found = release->files.find(key);
  // An asset missing its URL, or whose sha256 is not 64 characters long, cannot be downloaded and
  // checked, so it is a verify failure.
  if (found == release->files.end() || found->second.url.empty() ||
      found->second.sha256.size() != 64)
    return fail(Error::of(manifest::kVerify, "새 판 정보에 " + key + " 파일이 없음"));
  const manifest::Asset& asset = found->second;
  // The macOS bundle is checked against this team ID, so a build without one cannot update there.
  if (os == Os::kDarwin && teamId.empty())
    return fail(Error::of(manifest::kVerify, "이 판은 맥 코드서명 팀 ID 를 모른다"));
  auto url = manifest::resolveUrl(asset.url, http->rules());
  if (!url) return fail(url.error());

  const std::string workPath = platform::joinPath(os, names.dir, "self-work");
  // Lives to the end of update, so the folder and the download in it are removed after placing as
  // well as on failure.
  const WorkFolder work(workPath);
  if (auto st = work.recreate(); !st) return fail(st.error());
  const std::string download = platform::joinPath(os, workPath, "download");
  // The download is checked against the asset's sha256 and stopped past downloadCap: the announced
  // size plus 1 MiB, or maxExecutable when no size is given.
  if (auto st = apply::downloadLimit(ctx, *http, *url, asset.sha256, download,
                                     downloadCap(asset.size, maxExecutable));
      !st)
    return fail(st.error());

  Status placed;
  if (os == Os::kWindows) {
    placed = copyExe(download, installedExe(), os);
  } else if (os == Os::kDarwin) {
    placed = replaceBundle(download, workPath);
  } else {
    placed = replaceFromTar(download, installedExe(), names.linuxExe, maxExecutable);
  }
  if (!placed) return fail(placed.error());
  return true;
}

Status Self::uninstall() const {
  cleanOld();
  if (os == Os::kDarwin) {
    std::error_code ec;
    std::filesystem::remove_all(bundlePath(), ec);
    if (ec) return fail("remove " + bundlePath() + ": " + ec.message());
    return {};
  }
  const std::string target = installedExe();
  // A file already gone (ENOENT) counts as removed.
  if (::unlink(target.c_str()) == 0 || errno == ENOENT) return {};
  // The unlink error is captured now, before the rename below can change errno.
  const Error removeError = base::errnoError("remove", target);
  // A running executable on Windows cannot be deleted, only renamed; the .old name is cleaned
  // up once it has ended.
  if (os == Os::kWindows && ::rename(target.c_str(), (target + ".old").c_str()) == 0) return {};
  return fail(removeError);
}

}  // namespace qb::selfupdate
