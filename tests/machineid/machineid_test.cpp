/*
 * Tests the machine id that get(dir, reader) derives. When the Reader yields a non-blank value,
 * get hashes it, trimmed, and touches no folder. Otherwise it uses the 32-hex-digit id stored in
 * dir/install-id, creating it with modes 0700 and 0600 when it is absent or blank. When the folder
 * cannot be written, it uses an id that lasts only for the process. Hash inputs carry the prefix
 * "install:" or "run:", depending on where the value came from. read(os, platform) picks the
 * system source for each Os and is driven through a FakePlatform.
 */
#include "machineid/machineid.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/fake_platform.hpp"

namespace fs = std::filesystem;
using qb::Result;
using namespace qb::machineid;
using qb::Os;

namespace {

class MachineId : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qb-machineid-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ / "app";
  }
  void TearDown() override { fs::remove_all(root_); }

  // A Reader that fails; with it, get has to fall back to the install id.
  static Reader failing() {
    return [] { return Result<std::string>(qb::fail("없음")); };
  }
  // A Reader returning a fixed value, captured by copy so it outlives the argument.
  static Reader giving(std::string v) {
    return [v] { return Result<std::string>(v); };
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // Exact length and lowercase hex digits only, so a trailing newline or an uppercase digit fails.
  static bool isHex(const std::string& s, std::size_t n) {
    return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string::npos;
  }

  fs::path root_;
  fs::path dir_;
};

TEST_F(MachineId, HashIsPrefixedSha256InLowercaseHex) {
  // Each expected value is 64 lowercase hex characters.
  EXPECT_EQ(hash("abc"), "b3eff0fda791606af0d59fe457a4c09d9b7f2002cc9cc777044620d2e72ef058");
  EXPECT_EQ(hash(""), "5ce1a0a91b95304bad59d48543ffc75bc443d45da314bdba5db1b86256682d67");
}

TEST_F(MachineId, SystemValueIsTrimmedAndNeedsNoFolder) {
  // The surrounding whitespace is trimmed before hashing, and a usable system value leaves the
  // folder uncreated.
  EXPECT_EQ(get(dir_, giving("  abc\n")), hash("abc"));
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(MachineId, StoredInstallIdIsUsedWhenSystemHasNone) {
  fs::create_directories(dir_);
  // The stored id is written with a leading space and a newline, so it is trimmed when read back;
  // all three calls below must give the same digest.
  std::ofstream(dir_ / "install-id") << " 00112233445566778899aabbccddeeff\n";
  const std::string want = "1da75a2cb37685dcda6827985ab0df59bb4100718fc97abfdf107a3c6bf3c7bf";
  EXPECT_EQ(get(dir_, failing()), want);
  EXPECT_EQ(get(dir_, giving(" \t\n")), want);  // a blank system value counts as none
  // A null Reader is treated like one that has no value.
  EXPECT_EQ(get(dir_, nullptr), want);
}

TEST_F(MachineId, NewInstallIdIsStoredPrivatelyAndStaysStable) {
  // With the umask cleared, the modes checked below are the ones get sets itself.
  const mode_t old = ::umask(0);
  const std::string first = get(dir_, failing());
  ::umask(old);
  const std::string stored = slurp(dir_ / "install-id");
  // Exactly 32 characters, so the id is stored without a newline.
  EXPECT_TRUE(isHex(stored, 32)) << stored;  // no newline either
  EXPECT_EQ(mode(dir_), 0700u);
  EXPECT_EQ(mode(dir_ / "install-id"), 0600u);
  // Shows the derivation: the digest of "install:" followed by the stored id.
  EXPECT_EQ(first, hash("install:" + stored));
  // The second call reads the stored file back and gets the same id.
  EXPECT_EQ(get(dir_, failing()), first);
}

TEST_F(MachineId, EmptyInstallIdFileIsReplaced) {
  fs::create_directories(dir_);
  // A file holding only a newline counts as empty and is overwritten with a fresh id.
  std::ofstream(dir_ / "install-id") << "\n";
  const std::string id = get(dir_, failing());
  const std::string stored = slurp(dir_ / "install-id");
  EXPECT_TRUE(isHex(stored, 32));
  EXPECT_EQ(id, hash("install:" + stored));
}

TEST_F(MachineId, UnwritableFolderGivesAnIdForThisProcessOnly) {
  std::ofstream(root_ / "file") << "x";
  // A regular file stands where a parent folder should be, so the folder cannot be created.
  const fs::path dir = root_ / "file" / "app";  // cannot be created
  const std::string id = get(dir, failing());
  EXPECT_TRUE(isHex(id, 64));
  // Two calls in the same process agree, so the per-process value is kept between calls.
  EXPECT_EQ(get(dir, failing()), id);  // callers in one process agree
  // Not an install id: this one is gone with the process.
  const std::string other = get(dir_, failing());
  EXPECT_NE(id, other);
  // The same random value backs both ids: the run id is the hash of "run:" plus the value that the
  // later call stored as dir_'s install id, while that call's own id hashes "install:" plus it.
  EXPECT_EQ(id, hash("run:" + slurp(dir_ / "install-id")));
}

// Each row fills all three sources, so the table shows which one read() consults for each Os. A
// null value means an error whose text must equal error exactly.
struct ReadCase {
  const char* name;
  Os os;
  Result<std::string> guid;     // the registry's value (Windows)
  Result<std::string> listing;  // the hardware listing (macOS)
  Result<std::string> file;     // /etc/machine-id (others)
  const char* value;            // nullptr: an error
  const char* error;
};

Result<std::string> ok(std::string v) { return v; }
Result<std::string> bad() { return qb::fail("읽기 실패"); }
// A failure carrying the kUnavailable sentinel, which stands for a platform hook the fake does not
// offer.
Result<std::string> missing() { return qb::fail(qb::platform::kUnavailable); }

class MachineIdRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(MachineIdRead, Reads) {
  const ReadCase& c = GetParam();
  qb::test::FakePlatform sys;
  sys.guid = c.guid;
  sys.listing = c.listing;
  // The fake serves system files by path, so only this key is readable.
  sys.systemFiles["/etc/machine-id"] = c.file;
  const auto got = read(c.os, sys);
  if (c.value) {
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.value);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.error);
  }
}

// A sample hardware listing. read() must pick the quoted value after the IOPlatformUUID key and
// pass over the serial number line.
const char* kIoreg =
    "+-o J314sAP  <class IOPlatformExpertDevice, id 0x100000220>\n"
    "    {\n"
    "      \"IOPlatformSerialNumber\" = \"C02XL0GHJGH5\"\n"
    "      \"IOPlatformUUID\" = \"5A1C2B3D-0000-4E5F-9A8B-ABCDEF012345\"\n"
    "    }\n";

// The Windows value is trimmed; a blank value or an unavailable hook gives the missing-guid error,
// and a failed read passes its own text through. None of the Os choices falls back to another
// source. The Linux file content is returned untrimmed, with its newline, because trimming is left
// to get().
INSTANTIATE_TEST_SUITE_P(
    Cases, MachineIdRead,
    ::testing::Values(
        ReadCase{"windows_trimmed", Os::kWindows, ok(" {guid-1}\r\n"), missing(), bad(), "{guid-1}",
                 ""},
        ReadCase{"windows_blank", Os::kWindows, ok("  "), missing(), bad(), nullptr,
                 "MachineGuid 없음"},
        ReadCase{"windows_failed", Os::kWindows, bad(), missing(), bad(), nullptr, "읽기 실패"},
        ReadCase{"windows_no_hook", Os::kWindows, missing(), ok(kIoreg), ok("f00d\n"), nullptr,
                 "MachineGuid 없음"},
        ReadCase{"darwin_uuid", Os::kDarwin, missing(), ok(kIoreg), bad(),
                 "5A1C2B3D-0000-4E5F-9A8B-ABCDEF012345", ""},
        ReadCase{"darwin_no_uuid", Os::kDarwin, missing(), ok("\"IOPlatformUUID\" = \"\"\n"), bad(),
                 nullptr, "IOPlatformUUID 없음"},
        ReadCase{"darwin_no_hook", Os::kDarwin, ok("{guid-1}"), missing(), ok("f00d\n"), nullptr,
                 "IOPlatformUUID 없음"},
        ReadCase{"linux_machine_id", Os::kLinux, ok("{guid-1}"), ok(kIoreg), ok("f00d\n"), "f00d\n",
                 ""},
        ReadCase{"linux_unreadable", Os::kLinux, missing(), missing(), bad(), nullptr,
                 "읽기 실패"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
