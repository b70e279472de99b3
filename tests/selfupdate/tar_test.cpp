// Taking the executable out of a Linux release archive.

#include <gtest/gtest.h>

#include <filesystem>

#include "manifest/manifest.hpp"
#include "selfupdate/replace.hpp"
#include "selfupdate/self_fixture.hpp"
#include "selfupdate/targz.hpp"

namespace qb::test {
namespace {

namespace fs = std::filesystem;
using E = TarEntry;

// Each case writes its archive to self-work/download and extracts it over the installed
// executable, whose expected entry name is passed separately.
class TarTest : public SelfFixture {
 protected:
  void SetUp() override {
    SelfFixture::SetUp();
    write("app/quorbel-app", "old build");
  }
  Status replaceWith(const std::vector<TarEntry>& entries) {
    write("self-work/download", makeTarGz(entries));
    return selfupdate::replaceFromTar(path("self-work/download"), path("app/quorbel-app"),
                                      "quorbel-app");
  }
};

TEST_F(TarTest, TakesOnlyARegularFileNamedLikeTheExecutable) {
  // Under this mask, only an explicit mode change leaves the installed file at 0755.
  const UmaskScope mask(077);
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    const char* installed;  // nullptr: refused as missing
  };
  // Only a top-level regular file named exactly like the executable, with or without a leading
  // "./", is taken, and the first one found wins. Links, hard links, folders, nested or ".." paths
  // and longer names are passed over.
  const Case cases[] = {
      {"plain name", {{"README", "read me"}, {"quorbel-app", "new build"}}, "new build"},
      {"dot-slash name", {{"./", "", E::kFolder}, {"./quorbel-app", "new build"}}, "new build"},
      {"the first match wins", {{"quorbel-app", "first"}, {"./quorbel-app", "second"}}, "first"},
      {"a link of that name is passed over",
       {{"quorbel-app", "/etc/passwd", E::kSymlink}, {"./quorbel-app", "new build"}},
       "new build"},
      {"a link alone is not the executable",
       {{"quorbel-app", "/etc/passwd", E::kSymlink}},
       nullptr},
      {"a hard link is not the executable",
       {{"other", "other build"}, {"quorbel-app", "other", E::kHardlink}},
       nullptr},
      {"a folder of that name", {{"quorbel-app/", "", E::kFolder}}, nullptr},
      {"in a sub-folder", {{"bin/quorbel-app", "new build"}}, nullptr},
      {"climbing out", {{"../quorbel-app", "new build"}}, nullptr},
      {"with a prefix of the name", {{"./quorbel-app.sh", "new build"}}, nullptr},
      {"empty archive", {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restored each time, because an earlier case may already have replaced the file.
    write("app/quorbel-app", "old build");
    auto st = replaceWith(c.entries);
    if (c.installed) {
      ASSERT_TRUE(st) << st.error().text();
      EXPECT_EQ(read("app/quorbel-app"), c.installed);
      EXPECT_EQ(modeOf(path("app/quorbel-app")), 0755U);
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().is(manifest::kVerify));
      // Every refusal here gives this one verify message, whatever the reason the entry was
      // skipped.
      EXPECT_EQ(st.error().text(), "확인 실패: tar.gz 안에 quorbel-app 가 없음");
      EXPECT_EQ(read("app/quorbel-app"), "old build");
    }
    // None of the skipped entries may be written anywhere: no leftover .new, no bin folder and
    // nothing above the app folder.
    EXPECT_FALSE(exists("app/quorbel-app.new"));
    EXPECT_FALSE(exists("app/bin"));
    EXPECT_FALSE(exists("quorbel-app"));
  }
}

TEST_F(TarTest, AnExecutableOverFiftyMebibytesIsRefusedBeforeTheTargetIsTouched) {
  // Exactly kMaxExecutable bytes is accepted and one byte more is refused, so the limit includes
  // its own value.
  const std::string limit(static_cast<std::size_t>(selfupdate::kMaxExecutable), 'q');
  ASSERT_TRUE(replaceWith({{"quorbel-app", limit}}));
  EXPECT_EQ(fs::file_size(path("app/quorbel-app")), limit.size());

  write("app/quorbel-app", "old build");
  auto st = replaceWith({{"quorbel-app", limit + "q"}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(manifest::kVerify));
  EXPECT_EQ(st.error().text(), "확인 실패: 실행 파일이 너무 큼");
  EXPECT_EQ(read("app/quorbel-app"), "old build");
  EXPECT_FALSE(exists("app/quorbel-app.new"));
}

TEST_F(TarTest, AnArchiveThatIsNotGzippedTarIsAVerifyError) {
  for (const std::string& bytes :
       {std::string("not an archive at all"), makeTarGz({{"quorbel-app", "x"}}).substr(0, 30)}) {
    write("self-work/download", bytes);
    auto st = selfupdate::replaceFromTar(path("self-work/download"), path("app/quorbel-app"),
                                         "quorbel-app");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(manifest::kVerify)) << st.error().text();
    EXPECT_EQ(read("app/quorbel-app"), "old build");
    EXPECT_FALSE(exists("app/quorbel-app.new"));
  }
}

}  // namespace
}  // namespace qb::test
