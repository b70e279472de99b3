// The macOS bundle logic, with ditto, xattr and the signature check played by the test.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "manifest/manifest.hpp"
#include "selfupdate/self_fixture.hpp"

namespace qb::test {
namespace {

namespace fs = std::filesystem;
using selfupdate::Self;

// Each test starts with an installed bundle whose executable reads "installed", so a step that
// must not touch it can be checked by that content staying the same.
class MacTest : public SelfFixture {
 protected:
  void SetUp() override {
    SelfFixture::SetUp();
    write("app/Quorbel.app/Contents/MacOS/quorbel-app", "installed");
  }

  // ditto copies folders (and unpacks "-x -k" archives, whose content here is the executable);
  // xattr does nothing. Every call is recorded in ran_.
  Self makeMac() {
    // teamId is the team that every verify call is expected to receive; appsDir moves the
    // applications folder into the sandbox.
    Self self = makeSelf(Os::kDarwin);
    self.teamId = "TEAM123";
    self.appsDir = path("Applications");
    // Programs in failing_ answer "<program>: exit status 1 failed", the text the tests expect to
    // be passed through.
    self.exec = [this](const std::string& program, const std::vector<std::string>& args) -> Status {
      ran_.push_back(line(program, args));
      if (failing_.contains(program)) return fail(program + ": exit status 1 failed");
      // For "ditto -x -k archive dest", args[2] is the archive and args[3] the destination; the
      // archive's content is written to dest/zipHolds_, and an empty zipHolds_ unpacks nothing.
      if (program == "/usr/bin/ditto" && args.size() == 4 && args[0] == "-x") {
        if (!zipHolds_.empty()) writeAbs(args[3] + "/" + zipHolds_, readAbs(args[2]));
      } else if (program == "/usr/bin/ditto" && args.size() == 2) {
        fs::copy(args[0], args[1], fs::copy_options::recursive);
      }
      return {};
    };
    // Records "bundle team" for each check; bundles in unsigned_ fail with the text that the error
    // messages then quote in parentheses.
    self.verify = [this](const std::string& bundle, const std::string& team) -> Status {
      verified_.push_back(bundle + " " + team);
      if (unsigned_.contains(bundle)) return fail("code object is not signed at all");
      return {};
    };
    return self;
  }

  // write() and read() take sandbox-relative paths, while Self works with absolute ones.
  void writeAbs(const std::string& p, const std::string& text) {
    write(fs::relative(p, path()).string(), text);
  }
  std::string readAbs(const std::string& p) { return read(fs::relative(p, path()).string()); }
  std::string installedContent() { return read("app/Quorbel.app/Contents/MacOS/quorbel-app"); }

  std::set<std::string> failing_;   // programs that fail
  std::set<std::string> unsigned_;  // bundles whose signature check fails
  // Where the unpacked archive content lands inside the unpack folder; the default is the bundle
  // executable that replaceBundle looks for.
  std::string zipHolds_ = "Quorbel.app/Contents/MacOS/quorbel-app";
  std::vector<std::string> verified_;
};

// The bundle is copied with ditto to Quorbel.app.new, xattr clears quarantine on that copy, and
// only then is it swapped in. The stale file in the left-over .new must not reach the result, and
// no .old may remain.
TEST_F(MacTest, InstallingABundleCopiesItAsideClearsQuarantineAndSwaps) {
  write("Volumes/Quorbel/Quorbel.app/Contents/MacOS/quorbel-app", "from the disk image");
  write("app/Quorbel.app.new/stale", "left over");
  running_ = path("Volumes/Quorbel/Quorbel.app/Contents/MacOS/quorbel-app");

  auto installed = makeMac().install();
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(*installed, path("app/Quorbel.app/Contents/MacOS/quorbel-app"));
  EXPECT_EQ(installedContent(), "from the disk image");
  EXPECT_FALSE(exists("app/Quorbel.app/stale")) << "a left-over .new was merged in";
  EXPECT_FALSE(exists("app/Quorbel.app.new"));
  EXPECT_FALSE(exists("app/Quorbel.app.old"));
  const std::vector<std::string> want = {
      "/usr/bin/ditto " + path("Volumes/Quorbel/Quorbel.app") + " " + path("app/Quorbel.app.new"),
      "/usr/bin/xattr -dr com.apple.quarantine " + path("app/Quorbel.app.new"),
  };
  EXPECT_EQ(ran_, want);
}

// A running executable that is not inside a .app bundle is copied without ditto or xattr.
TEST_F(MacTest, AnExecutableOutsideABundleIsCopiedLikeElsewhere) {
  write("Downloads/quorbel-app", "bare executable");
  running_ = path("Downloads/quorbel-app");
  auto installed = makeMac().install();
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(installedContent(), "bare executable");
  EXPECT_TRUE(ran_.empty());
}

// With ditto failing, its text becomes the result and the installed bundle is untouched.
TEST_F(MacTest, AFailedCopyLeavesTheInstalledBundle) {
  write("Volumes/Quorbel/Quorbel.app/Contents/MacOS/quorbel-app", "from the disk image");
  failing_.insert("/usr/bin/ditto");
  auto st = makeMac().installBundle(path("Volumes/Quorbel/Quorbel.app"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "/usr/bin/ditto: exit status 1 failed");
  EXPECT_EQ(installedContent(), "installed");
}

// Only the quarantine clear fails, and the swap still happens.
TEST_F(MacTest, AQuarantineClearFailureDoesNotStopTheInstall) {
  write("Volumes/Quorbel/Quorbel.app/Contents/MacOS/quorbel-app", "from the disk image");
  failing_.insert("/usr/bin/xattr");
  ASSERT_TRUE(makeMac().installBundle(path("Volumes/Quorbel/Quorbel.app")));
  EXPECT_EQ(installedContent(), "from the disk image");
}

TEST_F(MacTest, AReleaseArchiveMustHoldOurSignedBundle) {
  struct Case {
    const char* name;
    std::string zipHolds;
    bool isUnsigned;
    const Sentinel* kind;  // nullptr: installed
    std::string text;
  };
  const std::string app = path("self-work/x/Quorbel.app");
  // replaceBundle unpacks the download into work/x, requires
  // Quorbel.app/Contents/MacOS/quorbel-app in it, then verifies work/x/Quorbel.app against
  // TEAM123. A missing executable is a manifest::kVerify error, and a failed check is a
  // kNotOurBundle error quoting the check's text.
  const Case cases[] = {
      {"a signed bundle", "Quorbel.app/Contents/MacOS/quorbel-app", false, nullptr, ""},
      {"no executable in it", "Other.app/Contents/MacOS/quorbel-app", false, &manifest::kVerify,
       "확인 실패: zip 안에 Quorbel.app/Contents/MacOS/quorbel-app 가 없음"},
      {"not our signature", "Quorbel.app/Contents/MacOS/quorbel-app", true,
       &selfupdate::kNotOurBundle,
       "우리 서명이 아닌 번들: " + app + " (code object is not signed at all)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("app/Quorbel.app/Contents/MacOS/quorbel-app", "installed");
    // Clears the previous case's unpacked files so they cannot satisfy this one.
    fs::remove_all(path("self-work"));
    write("self-work/download", "released build");
    zipHolds_ = c.zipHolds;
    unsigned_.clear();
    if (c.isUnsigned) unsigned_.insert(app);
    ran_.clear();

    auto st = makeMac().replaceBundle(path("self-work/download"), path("self-work"));
    // The unpack is expected before any other call.
    EXPECT_EQ(ran_.front(),
              "/usr/bin/ditto -x -k " + path("self-work/download") + " " + path("self-work/x"));
    if (c.kind == nullptr) {
      ASSERT_TRUE(st) << st.error().text();
      EXPECT_EQ(installedContent(), "released build");
      EXPECT_EQ(verified_.back(), app + " TEAM123");
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().is(*c.kind));
      EXPECT_EQ(st.error().text(), c.text);
      EXPECT_EQ(installedContent(), "installed");
    }
  }
}

// removeAppsBundle succeeds when no bundle is there, refuses and keeps one that fails the
// signature check, and removes one that passes. On other systems it succeeds without checking or
// removing anything.
TEST_F(MacTest, OnlyOurOwnApplicationsBundleIsRemoved) {
  Self mac = makeMac();
  EXPECT_TRUE(mac.removeAppsBundle()) << "no bundle there";

  write("Applications/Quorbel.app/Contents/MacOS/quorbel-app", "someone's");
  unsigned_.insert(path("Applications/Quorbel.app"));
  auto refused = mac.removeAppsBundle();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(selfupdate::kNotOurBundle));
  EXPECT_TRUE(exists("Applications/Quorbel.app/Contents/MacOS/quorbel-app"));

  unsigned_.clear();
  ASSERT_TRUE(mac.removeAppsBundle());
  EXPECT_FALSE(exists("Applications/Quorbel.app"));

  // Other systems have no applications bundle.
  write("Applications/Quorbel.app/Contents/MacOS/quorbel-app", "x");
  verified_.clear();
  mac.os = Os::kLinux;
  EXPECT_TRUE(mac.removeAppsBundle());
  EXPECT_TRUE(verified_.empty());
}

TEST_F(MacTest, TheSignatureCheckIsOnlyBuiltInOnAMac) {
  Self mac = makeMac();
  // A null verify leaves Self with its built-in check; the test runs only off macOS, where that
  // check fails with a fixed message.
  mac.verify = nullptr;
  if (platform::kHostOs == Os::kDarwin) GTEST_SKIP();
  auto st = mac.verifyBundle(path("app/Quorbel.app"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "코드서명 확인은 맥에서만 한다");
}

TEST_F(MacTest, AdoptsANewerSignedBundleFromAnApplicationsFolder) {
  const std::string apps = path("Applications/Quorbel.app");
  const std::string homeApps = path("home/Applications/Quorbel.app");
  struct Case {
    const char* name;
    std::map<std::string, std::string> bundles;  // bundle -> --version answer ("" : fails)
    std::set<std::string> unsignedBundles;
    std::string adopted;  // the bundle taken over, or empty
    std::string error;
  };
  // adoptLocal looks in appsDir and in home/Applications. It takes a bundle that is newer than the
  // running copy and passes the signature check, and leaves an older or equal one. Problems are
  // joined with "; " and returned only when nothing is adopted. An empty answer leaves no
  // versions_ entry, so running that copy fails with "not found".
  const Case cases[] = {
      {"nothing there", {}, {}, "", ""},
      {"a newer one in /Applications", {{apps, "1.10.0\n"}}, {}, apps, ""},
      {"an older one is left", {{apps, "1.9.49"}}, {}, "", ""},
      {"the same version is left", {{apps, "1.9.50"}}, {}, "", ""},
      {"the home folder's is looked at too",
       {{apps, "1.9.0"}, {homeApps, "2.0.0"}},
       {},
       homeApps,
       ""},
      {"an unsigned newer one is refused",
       {{apps, "2.0.0"}},
       {apps},
       "",
       apps + ": 서명이 다르다 (code object is not signed at all)"},
      {"problems are joined when nothing is adopted",
       {{apps, "2.0.0"}, {homeApps, ""}},
       {apps},
       "",
       apps + ": 서명이 다르다 (code object is not signed at all); " + homeApps +
           ": 판을 못 읽음 (" + homeApps + "/Contents/MacOS/quorbel-app: not found)"},
      {"a problem does not stop a good one",
       {{apps, "2.0.0"}, {homeApps, "2.0.0"}},
       {apps},
       homeApps,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both applications folders are emptied so that only this case's bundles exist.
    fs::remove_all(path("Applications"));
    fs::remove_all(path("home"));
    write("app/Quorbel.app/Contents/MacOS/quorbel-app", "installed");
    versions_.clear();
    for (const auto& [bundle, version] : c.bundles) {
      writeAbs(bundle + "/Contents/MacOS/quorbel-app", "bundle at " + bundle);
      if (!version.empty()) versions_[bundle + "/Contents/MacOS/quorbel-app"] = version;
    }
    unsigned_ = c.unsignedBundles;

    auto adopted = makeMac().adoptLocal();
    if (!c.error.empty()) {
      ASSERT_FALSE(adopted);
      EXPECT_EQ(adopted.error().text(), c.error);
      EXPECT_EQ(installedContent(), "installed");
    } else if (c.adopted.empty()) {
      ASSERT_TRUE(adopted) << adopted.error().text();
      // Success with an empty optional means nothing was adopted.
      EXPECT_FALSE(adopted->has_value());
      EXPECT_EQ(installedContent(), "installed");
    } else {
      ASSERT_TRUE(adopted) << adopted.error().text();
      ASSERT_TRUE(adopted->has_value());
      // src names the bundle that was taken over.
      EXPECT_EQ((*adopted)->src, c.adopted);
      EXPECT_EQ(installedContent(), "bundle at " + c.adopted);
    }
  }
}

TEST_F(MacTest, AdoptingNeedsAnInstalledReleaseBuildWithATeam) {
  write("Applications/Quorbel.app/Contents/MacOS/quorbel-app", "newer");
  versions_[path("Applications/Quorbel.app/Contents/MacOS/quorbel-app")] = "9.0.0";
  // Any one of these changes must make adoptLocal do nothing: a "dev" build, no team, no installed
  // bundle, or a system other than macOS. None of them may reach the signature check.
  const std::function<void(Self&)> variants[] = {
      [](Self& s) { s.current = "dev"; },
      [](Self& s) { s.teamId.clear(); },
      [this](Self&) { fs::remove_all(path("app/Quorbel.app")); },
      [](Self& s) { s.os = Os::kLinux; },
  };
  for (const auto& change : variants) {
    write("app/Quorbel.app/Contents/MacOS/quorbel-app", "installed");
    Self mac = makeMac();
    change(mac);
    auto adopted = mac.adoptLocal();
    ASSERT_TRUE(adopted);
    EXPECT_FALSE(adopted->has_value());
  }
  EXPECT_TRUE(verified_.empty());
}

TEST_F(MacTest, AFailedAdoptionNamesTheBundleAndVersion) {
  const std::string apps = path("Applications/Quorbel.app");
  writeAbs(apps + "/Contents/MacOS/quorbel-app", "newer");
  versions_[apps + "/Contents/MacOS/quorbel-app"] = "9.0.0";
  failing_.insert("/usr/bin/ditto");
  auto adopted = makeMac().adoptLocal();
  ASSERT_FALSE(adopted);
  // The error names the bundle with its version in parentheses, then the copy's failure text.
  EXPECT_EQ(adopted.error().text(),
            apps + "(9.0.0) 설치 실패: /usr/bin/ditto: exit status 1 failed");
}

}  // namespace
}  // namespace qb::test
