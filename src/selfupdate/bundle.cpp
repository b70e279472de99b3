// The macOS side: the app is a bundle folder, copied with ditto and trusted by its code
// signature's team.

#include <sys/stat.h>

#include <filesystem>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "manifest/manifest.hpp"
#include "selfupdate/replace.hpp"
#include "selfupdate/self.hpp"
#include "versions/versions.hpp"

namespace qb::selfupdate {
namespace {

constexpr const char* kDitto = "/usr/bin/ditto";
constexpr const char* kXattr = "/usr/bin/xattr";
constexpr const char* kCodesign = "/usr/bin/codesign";

bool isFolder(const std::string& path) { return base::fileKind(path) == base::FileKind::kFolder; }

bool isFile(const std::string& path) { return base::fileKind(path) == base::FileKind::kRegular; }

// The bundle in the applications folder, where the person may have put a copy.
std::string appsBundle(const Self& self) {
  return (self.appsDir.empty() ? "/Applications" : self.appsDir) + "/" + self.names.macApp;
}

}  // namespace

Status Self::verifyBundle(const std::string& bundle) const {
  // An injected verify replaces the codesign check entirely; otherwise codesign demands a deep,
  // strict signature whose leaf certificate's organisational unit equals teamId.
  if (verify) return verify(bundle, teamId);
  if (platform::kHostOs != Os::kDarwin || !exec) return fail("코드서명 확인은 맥에서만 한다");
  if (teamId.empty()) return fail("코드서명 팀 ID 가 없다");
  const std::string requirement =
      "=anchor apple generic and certificate leaf[subject.OU] = \"" + teamId + "\"";
  return exec(kCodesign, {"--verify", "--deep", "--strict", "-R", requirement, bundle});
}

Status Self::installBundle(const std::string& source) const {
  if (!exec) return fail("프로그램을 실행할 수 없다");
  const std::string bundle = bundlePath();
  const std::string fresh = bundle + ".new";
  // ditto merges into a folder that is already there; a left-over copy must not mix in.
  if (auto st = realFileOps().remove(fresh); !st) return st;
  if (auto st = exec(kDitto, {source, fresh}); !st) return st;
  // A bundle without the mark makes xattr complain; the copy is usable either way.
  (void)exec(kXattr, {"-dr", "com.apple.quarantine", fresh});
  return swapAside(fresh, bundle, realFileOps());
}

Status Self::replaceBundle(const std::string& zip, const std::string& work) const {
  if (!exec) return fail("프로그램을 실행할 수 없다");
  // The archive unpacks into work/x; its top entry must be the app bundle holding names.macExec,
  // or the zip is rejected as failing verification before any signature check.
  const std::string unpacked = work + "/x";
  if (auto st = exec(kDitto, {"-x", "-k", zip, unpacked}); !st) return st;
  const std::string app = unpacked + "/" + names.macApp;
  const std::string inner = names.macApp + "/Contents/MacOS/" + names.macExec;
  if (!isFile(unpacked + "/" + inner))
    return fail(Error::of(manifest::kVerify, "zip 안에 " + inner + " 가 없음"));
  // A signature from another team is reported as kNotOurBundle, with codesign's reason in
  // parentheses.
  if (auto st = verifyBundle(app); !st)
    return fail(Error::of(kNotOurBundle, app + " (" + st.error().text() + ")"));
  return installBundle(app);
}

Status Self::removeAppsBundle() const {
  if (os != Os::kDarwin) return {};
  const std::string bundle = appsBundle(*this);
  // No bundle there counts as success; an existing one is deleted only after it passes the same
  // signature check, so a foreign app of that name stays.
  if (!isFolder(bundle)) return {};
  if (auto st = verifyBundle(bundle); !st)
    return fail(Error::of(kNotOurBundle, bundle + " (" + st.error().text() + ")"));
  return realFileOps().remove(bundle);
}

Result<std::optional<Adopted>> Self::adoptLocal() const {
  // Adoption is skipped for a dev or unversioned build, a missing team id, or a copy that is not
  // installed.
  if (os != Os::kDarwin || current.empty() || current == "dev" || teamId.empty() || !installed())
    return std::nullopt;
  const std::string candidates[] = {
      appsBundle(*this),
      home + "/Applications/" + names.macApp,
  };
  std::string problems;
  const auto note = [&problems](const std::string& problem) {
    if (!problems.empty()) problems += "; ";
    problems += problem;
  };
  for (const std::string& candidate : candidates) {
    // The running bundle itself is skipped, so only other copies are considered.
    if (!isFolder(candidate) || samePath(os, candidate, bundlePath())) continue;
    if (auto st = verifyBundle(candidate); !st) {
      note(candidate + ": 서명이 다르다 (" + st.error().text() + ")");
      continue;
    }
    // Without out no version can be read, so every candidate is passed over without a note.
    if (!out) continue;
    auto printed = out(candidate + "/Contents/MacOS/" + names.macExec, {"--version"});
    if (!printed) {
      note(candidate + ": 판을 못 읽음 (" + printed.error().text() + ")");
      continue;
    }
    const std::string version(base::trimUnicodeSpace(*printed));
    // Only a strictly newer version is adopted; an equal or older copy is skipped without being
    // noted as a problem.
    if (versions::compareVersions(version, current) <= 0) continue;
    if (auto st = installBundle(candidate); !st)
      return fail(st.error().prefixed(candidate + "(" + version + ") 설치 실패: "));
    return Adopted{.src = candidate, .version = version};
  }
  // Candidates are tried in order, the applications folder first; the first newer verified copy is
  // installed and returned, and only when none is does the joined problem list, if any, become the
  // error.
  if (!problems.empty()) return fail(problems);
  return std::nullopt;
}

}  // namespace qb::selfupdate
