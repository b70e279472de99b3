#include "base/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace qb::base {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qb-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static mode_t mode_of(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static std::size_t entries(const std::string& d) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(d), {}));
  }

  std::string dir_;
};

TEST_F(Files, WriteAtomicSetsModeDespiteUmaskAndReplaces) {
  const std::string p = dir_ + "/token";
  const mode_t old_mask = ::umask(0077);
  ASSERT_TRUE(write_atomic(p, "first", 0644));
  ::umask(old_mask);
  EXPECT_EQ(mode_of(p), 0644u);

  ASSERT_TRUE(write_atomic(p, "second", 0600));
  EXPECT_EQ(mode_of(p), 0600u);
  auto got = read_file(p, 100);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "second");
  EXPECT_EQ(entries(dir_), 1u);  // no temporary left behind
}

TEST_F(Files, WriteAtomicUsesGivenTemporaryAndEmptyContent) {
  const std::string p = dir_ + "/x.json";
  ASSERT_TRUE(write_atomic(p, "", 0600, dir_ + "/x.json.custom"));
  EXPECT_EQ(*read_file(p, 10), "");
  EXPECT_FALSE(fs::exists(dir_ + "/x.json.custom"));
}

TEST_F(Files, WriteAtomicFailureLeavesTargetAndNoTemporary) {
  // The parent is a file, so even root cannot create the temporary.
  const std::string file = dir_ + "/plain";
  ASSERT_TRUE(write_atomic(file, "keep", 0600));
  auto st = write_atomic(file + "/child", "x", 0600);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find(file + "/child"), std::string::npos) << st.error().text();

  // Rename fails (target is a non-empty folder): the temporary must be removed again.
  const std::string target = dir_ + "/busy";
  ASSERT_TRUE(make_dirs(target + "/inner", 0700));
  st = write_atomic(target, "x", 0600);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("rename"), std::string::npos) << st.error().text();
  EXPECT_EQ(entries(dir_), 2u);  // "plain" and "busy" only
  EXPECT_EQ(*read_file(file, 10), "keep");
}

TEST_F(Files, ReadFileLimitsAndErrors) {
  const std::string p = dir_ + "/data";
  ASSERT_TRUE(write_atomic(p, std::string(100, 'a'), 0600));
  EXPECT_EQ(read_file(p, 100)->size(), 100u);
  auto big = read_file(p, 99);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().is(too_large));

  auto missing = read_file(dir_ + "/nope", 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(not_found));
  EXPECT_EQ(missing.error().text(), "open " + dir_ + "/nope: No such file or directory");

  EXPECT_FALSE(read_file(dir_, 10));  // a folder
}

TEST_F(Files, MakeDirsCreatesParentsWithModeAndRefusesFiles) {
  const std::string deep = dir_ + "/a/b//c";
  ASSERT_TRUE(make_dirs(deep, 0700));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(mode_of(dir_ + "/a"), 0700u);
  EXPECT_EQ(mode_of(dir_ + "/a/b/c"), 0700u);
  ASSERT_TRUE(make_dirs(deep, 0755));  // exists: fine, mode untouched
  EXPECT_EQ(mode_of(deep), 0700u);

  ASSERT_TRUE(write_atomic(dir_ + "/f", "x", 0600));
  auto st = make_dirs(dir_ + "/f/g", 0700);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("Not a directory"), std::string::npos) << st.error().text();
}

}  // namespace
}  // namespace qb::base
