/*
 * Tests the token file helpers, each test in its own fresh temporary folder. saveToken writes the
 * token plus a newline to "app-token" and must leave no "app-token.tmp" behind. loadToken returns
 * a trimmed token, or an empty string on any trouble. readToken reports a damaged file as a
 * kBadToken error, tokenGone says whether anything sits at the token path, and clearToken removes
 * it. The tests check that modes are 0700 and 0600 whatever the umask, that failures keep secrets
 * out of the error text, that concurrent readers see only whole tokens, and that saving and
 * loading share kMaxToken.
 */
#include "link/token.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "support/no_hang.hpp"

namespace fs = std::filesystem;
using qb::link::clearToken;
using qb::link::kBadToken;
using qb::link::kMaxToken;
using qb::link::loadToken;
using qb::link::readToken;
using qb::link::saveToken;
using qb::link::tokenGone;

namespace {

// Gives each test its own mkdtemp folder under /tmp. dir_ is an "app" child that is not created
// here, so saveToken has to create it.
class TokenFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qb-token-XXXXXX";
    // mkdtemp rewrites the XXXXXX of tmpl in place. That is why tmpl is a writable array and root_
    // is taken from it afterwards; a null return ends SetUp through the ASSERT.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ / "app";
  }
  void TearDown() override {
    std::error_code ec;
    // Gives the owner full access to root_ again so remove_all can descend into it. The error_code
    // overloads make cleanup report nothing instead of throwing.
    fs::permissions(root_, fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }
  // Creates the parent folders first, so a test can plant a file in dir_ before saveToken has made
  // it; binary mode keeps "\r\n" byte for byte.
  void put(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // The 07777 mask drops the file-type bits, so results compare directly with 0700 or 0600. A
  // failed stat is a non-fatal EXPECT and then yields 0 from the zeroed struct.
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // Reads the whole file as raw bytes; a missing file yields an empty string.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path root_;
  fs::path dir_;
};

TEST_F(TokenFile, SaveCreatesPrivateFolderAndFileWithNewline) {
  const mode_t old = ::umask(0);  // modes must not depend on the caller's umask
  const auto st = saveToken(dir_ / "nested", "tok-1");
  ::umask(old);
  // gtest evaluates the streamed message only when the assertion fails, so st.error() is never
  // touched on success.
  ASSERT_TRUE(st) << st.error().text();
  // Both the missing "app" folder and its "nested" child must be 0700, so every folder saveToken
  // creates gets the private mode, not just the last one.
  EXPECT_EQ(mode(dir_), 0700u);
  EXPECT_EQ(mode(dir_ / "nested"), 0700u);
  EXPECT_EQ(slurp(dir_ / "nested" / "app-token"), "tok-1\n");
  EXPECT_EQ(mode(dir_ / "nested" / "app-token"), 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "nested" / "app-token.tmp"));
  // The newline written on save is stripped again on load.
  EXPECT_EQ(loadToken(dir_ / "nested"), "tok-1");
}

TEST_F(TokenFile, SaveReplacesExistingTokenAndTightensLeftOverTemp) {
  // The old content is longer than the new token, so an in-place overwrite would leave a tail; the
  // comparison at 77 would catch it.
  put(dir_ / "app-token", "old-token-that-is-longer\n");
  put(dir_ / "app-token.tmp", "junk from a crash");
  // A leftover temp file open to everyone (0777) must not pass its mode on: the result is still
  // 0600 and the temp file is gone.
  fs::permissions(dir_ / "app-token.tmp", fs::perms::all);
  ASSERT_TRUE(saveToken(dir_, "new"));
  EXPECT_EQ(slurp(dir_ / "app-token"), "new\n");
  EXPECT_EQ(mode(dir_ / "app-token"), 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "app-token.tmp"));
}

TEST_F(TokenFile, FailedRenameRemovesTempAndKeepsNothingHalfWritten) {
  // A non-empty folder where the token belongs makes the final rename fail.
  put(dir_ / "app-token" / "keep", "x");
  const auto st = saveToken(dir_, "secret-token-value");
  ASSERT_FALSE(st);
  EXPECT_FALSE(fs::exists(dir_ / "app-token.tmp"));
  // The folder standing in the way and its content survive the failed save.
  EXPECT_TRUE(fs::exists(dir_ / "app-token" / "keep"));
  EXPECT_EQ(st.error().text().find("secret-token-value"), std::string::npos);
}

TEST_F(TokenFile, FailedFolderCreationIsReported) {
  // A regular file where a parent folder should be makes folder creation fail.
  put(root_ / "file", "not a folder");
  EXPECT_FALSE(saveToken(root_ / "file" / "app", "t"));
}

TEST_F(TokenFile, UnwritableFolderFailsWithoutLeavingTemp) {
  // Root bypasses folder permission checks, so the save would succeed and the test would prove
  // nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  fs::create_directories(dir_);
  // Read and search only: the folder can be entered but no entry can be created in it, so writing
  // the temp file fails.
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(saveToken(dir_, "t"));
  // Write access comes back before the checks because TearDown only restores root_, not dir_.
  fs::permissions(dir_, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(dir_ / "app-token.tmp"));
  // A failed first save leaves nothing at the token path, so it counts as gone.
  EXPECT_TRUE(tokenGone(dir_));
}

// The two tokens differ in length (3000 and 5000 bytes), so any torn read, whether a prefix or a
// mix, matches neither and is counted as bad.
TEST_F(TokenFile, ReadersNeverSeeAPartialToken) {
  const std::string a(3000, 'a');
  const std::string b(5000, 'b');
  ASSERT_TRUE(saveToken(dir_, a));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    // The reader loads without pause until the writer has finished all 100 saves.
    while (!stop.load()) {
      const std::string got = loadToken(dir_);
      if (got != a && got != b) bad.fetch_add(1);
    }
  });
  // Odd i writes a and even i writes b; the loop starts with b, so every save changes the file.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(saveToken(dir_, i % 2 ? a : b));
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

// One row of the load table: the expected loadToken result and the expected tokenGone answer for
// the planted content.
struct LoadCase {
  const char* name;
  const char* content;  // nullptr: no file
  const char* token;
  bool gone;
};

// Combines the fixture with the parameter so each row gets its own temporary folder.
class TokenStates : public TokenFile, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(TokenStates, LoadAndGone) {
  const LoadCase& c = GetParam();
  // The folder always exists, so "missing" means a missing file inside an existing folder.
  fs::create_directories(dir_);
  if (c.content) put(dir_ / "app-token", c.content);
  EXPECT_EQ(loadToken(dir_), c.token);
  EXPECT_EQ(tokenGone(dir_), c.gone);
}

// The rows show that loadToken trims spaces, tabs, "\r" and "\n" around the token but keeps inner
// spaces ("abc def"). An empty or blank file loads as "" yet is not gone; only a missing file
// counts as gone.
INSTANTIATE_TEST_SUITE_P(Cases, TokenStates,
                         ::testing::Values(LoadCase{"missing", nullptr, "", true},
                                           LoadCase{"empty", "", "", false},
                                           LoadCase{"blank", " \n\t\r\n", "", false},
                                           LoadCase{"plain", "abc", "abc", false},
                                           LoadCase{"padded", "  abc def \r\n", "abc def", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TokenFile, UnreadableTokenIsEmptyButNotGone) {
  // A folder in place of the file cannot be read as a token, yet something is there.
  fs::create_directories(dir_ / "app-token");
  // Reading a folder as a token fails, and loadToken turns that failure into an empty string.
  EXPECT_EQ(loadToken(dir_), "");
  EXPECT_FALSE(tokenGone(dir_));
}

TEST_F(TokenFile, MissingFolderIsGone) {
  // A folder that does not exist counts as gone and loads as empty.
  EXPECT_TRUE(tokenGone(root_ / "nowhere"));
  EXPECT_EQ(loadToken(root_ / "nowhere"), "");
}

TEST_F(TokenFile, ClearRemovesAndToleratesMissing) {
  ASSERT_TRUE(saveToken(dir_, "t"));
  ASSERT_TRUE(clearToken(dir_));
  EXPECT_TRUE(tokenGone(dir_));
  // Clearing twice and clearing in a missing folder both succeed, so clearToken treats "nothing
  // there" as done.
  EXPECT_TRUE(clearToken(dir_));
  EXPECT_TRUE(clearToken(root_ / "nowhere"));
}

TEST_F(TokenFile, ClearReportsOtherFailures) {
  // A non-empty folder at the token path cannot be removed as a file, so clearToken must report
  // this failure rather than treat it as missing.
  fs::create_directories(dir_ / "app-token" / "inside");
  EXPECT_FALSE(clearToken(dir_));
}

// One limit for saving and loading: a token that is saved can always be read back, and one
// that could not be is refused when saving.
TEST_F(TokenFile, SaveAndLoadShareOneLimit) {
  // Exactly kMaxToken characters, using a character the save rules accept.
  const std::string atLimit(kMaxToken, 't');
  ASSERT_TRUE(saveToken(dir_, atLimit));
  // readToken returns a Result, so damage stays apart from "no token"; loadToken flattens both to
  // "".
  auto back = readToken(dir_);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, atLimit);
  EXPECT_EQ(loadToken(dir_), atLimit);

  const std::string over(kMaxToken + 1, 't');
  // One character over the limit is refused with kBadToken, and the check at 189 shows the file on
  // disk is left untouched.
  auto refused = saveToken(dir_, over);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(kBadToken));
  EXPECT_EQ(slurp(dir_ / "app-token"), atLimit + "\n");  // the old token stays

  // Planting an over-long token by hand shows that the load side enforces the same limit.
  put(dir_ / "app-token", over + "\n");
  auto loaded = readToken(dir_);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().is(kBadToken));
}

// A named way to damage the token path. plant receives the token path and a sibling file outside
// dir_, so link cases can point there.
struct DamagedCase {
  const char* name;
  std::function<void(const fs::path& file, const fs::path& outside)> plant;
};

class DamagedToken : public TokenFile, public ::testing::WithParamInterface<DamagedCase> {};

// Anything but a token and its newline, as SaveToken writes them, is refused, promptly, and
// the error names neither the content nor the target of a link.
TEST_P(DamagedToken, IsRefused) {
  fs::create_directories(dir_);
  const fs::path file = dir_ / "app-token";
  const fs::path outside = root_ / "passwd";
  put(outside, "root:x:0:0:root:/root:/bin/bash\n");
  GetParam().plant(file, outside);
  // The unreadable case is skipped only after planting, because root reads a file even when it has
  // no permissions.
  if (std::string_view(GetParam().name) == "unreadable" && ::geteuid() == 0)
    GTEST_SKIP() << "root reads anyway";
  qb::Result<std::string> got;
  // Opening a fifo for reading blocks until a writer appears, so the read is bounded by five
  // seconds; only the fifo case passes its path to the helper.
  EXPECT_TRUE(qb::test::returnsWithin(
      [&] { got = readToken(dir_); }, std::chrono::seconds(5),
      std::string_view(GetParam().name) == "fifo" ? file.string() : std::string()));
  // If the read wrongly succeeds, the accepted content is printed.
  ASSERT_FALSE(got) << *got;
  EXPECT_TRUE(got.error().is(kBadToken)) << got.error().text();
  EXPECT_EQ(got.error().text().find("root:x"), std::string::npos);
  // A damaged entry is still something at the token path, so it is not gone.
  EXPECT_FALSE(tokenGone(dir_));
}

// Compare these with the accepted cases: content without a final newline ("truncated") is refused,
// and so is a link to a file holding a well-formed token. The file must be a regular file in
// place, one line, ending in a newline.
INSTANTIATE_TEST_SUITE_P(Cases, DamagedToken,
                         ::testing::Values(DamagedCase{"empty",
                                                       [](const fs::path& f, const fs::path&) {
                                                         // Constructing the stream creates the file, or
                                                         // truncates it, and writes nothing.
                                                         std::ofstream{f};
                                                       }},
                                           DamagedCase{"blank",
                                                       [](const fs::path& f, const fs::path&) {
                                                         std::ofstream{f} << " \n";
                                                       }},
                                           DamagedCase{"truncated",
                                                       [](const fs::path& f, const fs::path&) {
                                                         std::ofstream{f} << "qat_AbC12";
                                                       }},
                                           DamagedCase{"binary",
                                                       [](const fs::path& f, const fs::path&) {
                                                         // The explicit length of 8 keeps the embedded NUL
                                                         // byte in the string.
                                                         std::ofstream(f, std::ios::binary)
                                                             << std::string("qat_\x00\xff\x01\xc3",
                                                                            8)
                                                             << "\n";
                                                       }},
                                           DamagedCase{"not utf8",
                                                       [](const fs::path& f, const fs::path&) {
                                                         std::ofstream{f} << "qat_\xc3\x28\n";
                                                       }},
                                           DamagedCase{"two lines",
                                                       [](const fs::path& f, const fs::path&) {
                                                         std::ofstream{f} << "qat_a\nqat_b\n";
                                                       }},
                                           DamagedCase{"folder",
                                                       [](const fs::path& f, const fs::path&) {
                                                         fs::create_directories(f / "x");
                                                       }},
                                           DamagedCase{"fifo",
                                                       [](const fs::path& f, const fs::path&) {
                                                         // The ASSERT leaves only this lambda on failure; the
                                                         // fifo is created with mode 0600.
                                                         ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
                                                       }},
                                           DamagedCase{
                                               "link",
                                               [](const fs::path& f, const fs::path& outside) {
                                                 fs::create_symlink(outside, f);
                                               }},
                                           DamagedCase{
                                               "dangling link",
                                               [](const fs::path& f, const fs::path& outside) {
                                                 fs::create_symlink(
                                                     outside.parent_path() / "nowhere", f);
                                               }},
                                           DamagedCase{
                                               "link to a token",
                                               [](const fs::path& f, const fs::path& outside) {
                                                 // The outside file is overwritten with well-formed
                                                 // token content, so the refusal must come from the
                                                 // link itself and not from what it points to.
                                                 std::ofstream(outside, std::ios::trunc)
                                                     << "qat_fine\n";
                                                 fs::create_symlink(outside, f);
                                               }},
                                           DamagedCase{"unreadable",
                                                       [](const fs::path& f, const fs::path&) {
                                                         std::ofstream{f} << "qat_fine\n";
                                                         // The file exists with well-formed content but
                                                         // grants no access at all.
                                                         fs::permissions(f, fs::perms::none);
                                                       }}),
                         [](const auto& info) {
                           // gtest allows only letters, digits and underscores in parameter names,
                           // so spaces become underscores.
                           std::string name = info.param.name;
                           for (char& c : name) {
                             if (c == ' ') c = '_';
                           }
                           return name;
                         });

TEST_F(TokenFile, ReadTokenKeepsWhatSaveTokenWrites) {
  // With no file, readToken succeeds with an empty string, which is the unpaired state.
  EXPECT_EQ(*readToken(dir_), "");  // not paired
  ASSERT_TRUE(saveToken(dir_, "qat_Abc-_09"));
  EXPECT_EQ(*readToken(dir_), "qat_Abc-_09");
  put(dir_ / "app-token", "  qat_hand-edited \r\n");
  // readToken keeps only the token: surrounding spaces and the "\r\n" are dropped.
  EXPECT_EQ(*readToken(dir_), "qat_hand-edited");
  // The save side refuses an empty token, inner spaces, tabs, newlines and the DEL character, each
  // as kBadToken.
  for (const char* bad : {"", "a b", "tab\tin", "nl\nin", "\x7f"}) {
    auto st = saveToken(dir_, bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(st.error().is(kBadToken));
  }
  // None of the refused saves touched the file written by hand.
  EXPECT_EQ(*readToken(dir_), "qat_hand-edited");
}

}  // namespace
