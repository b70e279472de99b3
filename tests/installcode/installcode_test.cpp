/*
 * Tests how an install code, two groups of four characters such as AB2C-XY9Z, is recovered from
 * what the platform reports. fromName reads it from an installer's file name. fromDiskImages picks
 * it among disk images by where the running executable sits, and parseDiskImages builds that image
 * list from property-list text. find ties them together per system, taking the executable path and
 * the image list from the platform object; it answers nullopt when a step fails or no single code
 * is left.
 */
#include "installcode/installcode.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/fake_platform.hpp"

using qb::Os;
using qb::Result;
using namespace qb::installcode;

namespace {

// One fromName case: a label for the test name, the input file text, and the expected code or
// nullopt.
struct NameCase {
  const char* name;
  std::string file;
  std::optional<std::string> code;
};

class FromNameCases : public ::testing::TestWithParam<NameCase> {};

TEST_P(FromNameCases, Finds) { EXPECT_EQ(fromName(GetParam().file), GetParam().code); }

INSTANTIATE_TEST_SUITE_P(
    Cases, FromNameCases,
    ::testing::Values(NameCase{"browser_copy", "QuorbelApp-ab2c-XY9Z (2).exe", "AB2C-XY9Z"},
                      NameCase{"copy_without_blank", "QuorbelApp-AB2C-XY9Z(12).dmg", "AB2C-XY9Z"},
                      NameCase{"no_extension", "QuorbelApp-AB2C-XY9Z", "AB2C-XY9Z"},
                      NameCase{"extension_any_case", "QuorbelApp-AB2C-XY9Z.ApP", "AB2C-XY9Z"},
                      NameCase{"padded", "  QuorbelApp-ab2c-xy9z.EXE \n", "AB2C-XY9Z"},
                      NameCase{"windows_path", R"(C:\Users\kim\Downloads\QuorbelApp-AB2C-XY9Z.exe)",
                               "AB2C-XY9Z"},
                      NameCase{"dot_in_folder_only", "dl.v2/QuorbelApp-AB2C-XY9Z", "AB2C-XY9Z"},
                      NameCase{"digit_one", "QuorbelApp-AB1C-XY9Z.exe", std::nullopt},
                      NameCase{"digit_zero", "QuorbelApp-AB2C-XY0Z.exe", std::nullopt},
                      NameCase{"letter_i", "QuorbelApp-ABiC-XY9Z.exe", std::nullopt},
                      NameCase{"letter_o", "QuorbelApp-AB2C-XYOZ.exe", std::nullopt},
                      NameCase{"kelvin_sign", "QuorbelApp-AB2C-XY9\u212a.exe", std::nullopt},
                      NameCase{"other_extension", "QuorbelApp-AB2C-XY9Z.zip", std::nullopt},
                      NameCase{"group_too_long", "QuorbelApp-AB2C-XY9ZA.exe", std::nullopt},
                      NameCase{"plain_name", "QuorbelApp.exe", std::nullopt},
                      NameCase{"empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct ImagesCase {
  const char* name;
  std::vector<DiskImage> images;
  std::string exe;
  std::optional<std::string> code;
};

class DiskImagesCases : public ::testing::TestWithParam<ImagesCase> {};

TEST_P(DiskImagesCases, Decides) {
  EXPECT_EQ(fromDiskImages(GetParam().images, GetParam().exe), GetParam().code);
}

// kExe lies under kA's mount. kACopy repeats kA's code with no mount, kB has another code and a
// mount ending in a slash, and kNoCode shares kA's mount but has no code.
const std::string kExe = "/Volumes/Quorbel/QuorbelApp.app/Contents/MacOS/quorbel-app";
const DiskImage kA{"/Users/kim/Downloads/QuorbelApp-AB2C-XY9Z.dmg", {"/Volumes/Quorbel"}};
const DiskImage kACopy{"/Users/kim/Downloads/QuorbelApp-AB2C-XY9Z (1).dmg", {}};
const DiskImage kB{"/Users/kim/Downloads/QuorbelApp-CDEF-GH23.dmg", {"/Volumes/Quorbel 1/"}};
const DiskImage kNoCode{"/Users/kim/Downloads/Other.dmg", {"/Volumes/Quorbel"}};

// If the images that carry a code agree on one code, it wins whether or not it is mounted over the
// executable. If codes differ, only an image mounted at the executable or at a folder above it
// counts. A trailing slash is ignored, and the executable may be the mount point itself. A mere
// string prefix (/Volumes/Quorbel against /Volumes/Quorbel 2) does not count, and / claims
// nothing. Two differing codes mounted over the executable give nullopt.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiskImagesCases,
    ::testing::Values(ImagesCase{"none", {}, kExe, std::nullopt},
                      ImagesCase{"one_not_mounted_here", {kB}, kExe, "CDEF-GH23"},
                      ImagesCase{"same_code_twice", {kA, kACopy}, kExe, "AB2C-XY9Z"},
                      ImagesCase{"images_without_code_ignored", {kNoCode, kA}, kExe, "AB2C-XY9Z"},
                      ImagesCase{"mount_decides", {kA, kB}, kExe, "AB2C-XY9Z"},
                      ImagesCase{"mount_with_trailing_slash",
                                 {kA, kB},
                                 "/Volumes/Quorbel 1/QuorbelApp.app",
                                 "CDEF-GH23"},
                      ImagesCase{"mount_is_exe", {kA, kB}, "/Volumes/Quorbel", "AB2C-XY9Z"},
                      ImagesCase{"name_prefix_is_not_folder",
                                 {kA, kB},
                                 "/Volumes/Quorbel 2/QuorbelApp.app",
                                 std::nullopt},
                      ImagesCase{"root_mount_claims_nothing",
                                 {kA, DiskImage{"/x/QuorbelApp-CDEF-GH23.dmg", {"/"}}},
                                 "/Applications/QuorbelApp.app",
                                 std::nullopt},
                      ImagesCase{
                          "mounted_ones_disagree",
                          {kA, DiskImage{"/x/QuorbelApp-CDEF-GH23.dmg", {"/Volumes/Quorbel"}}},
                          kExe,
                          std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The first image lists an entity without mount-point before one with it, and the second lists
// only a mount-point entity. Keys such as framework, image-encrypted and dev-entry are present
// only to be passed over.
const char* kPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>framework</key>
	<string>671.100.2</string>
	<key>images</key>
	<array>
		<dict>
			<key>image-encrypted</key>
			<false/>
			<key>image-path</key>
			<string>/Users/kim/Downloads/QuorbelApp-AB2C-XY9Z.dmg</string>
			<key>system-entities</key>
			<array>
				<dict>
					<key>content-hint</key>
					<string>GUID_partition_scheme</string>
					<key>dev-entry</key>
					<string>/dev/disk4</string>
				</dict>
				<dict>
					<key>dev-entry</key>
					<string>/dev/disk4s1</string>
					<key>mount-point</key>
					<string>/Volumes/Quorbel</string>
				</dict>
			</array>
		</dict>
		<dict>
			<key>image-path</key>
			<string>/Users/kim/Downloads/QuorbelApp-CDEF-GH23.dmg</string>
			<key>system-entities</key>
			<array>
				<dict>
					<key>mount-point</key>
					<string>/Volumes/Quorbel 1</string>
				</dict>
			</array>
		</dict>
	</array>
</dict>
</plist>
)";

// Only entities with a mount-point add to mountPoints, so the first image ends up with one entry.
TEST(DiskImagesPlist, ReadsPathsAndMountPoints) {
  const auto images = parseDiskImages(kPlist);
  ASSERT_TRUE(images) << images.error().text();
  ASSERT_EQ(images->size(), 2u);
  EXPECT_EQ((*images)[0].imagePath, "/Users/kim/Downloads/QuorbelApp-AB2C-XY9Z.dmg");
  EXPECT_EQ((*images)[0].mountPoints, std::vector<std::string>{"/Volumes/Quorbel"});
  EXPECT_EQ((*images)[1].mountPoints, std::vector<std::string>{"/Volumes/Quorbel 1"});
}

// Text that is not XML, and XML whose root is not plist, are errors. A plist without an images key
// is a valid, empty list.
TEST(DiskImagesPlist, RejectsWhatIsNotAPropertyList) {
  EXPECT_FALSE(parseDiskImages("not xml <"));
  EXPECT_FALSE(parseDiskImages("<html><body/></html>"));
  const auto empty =
      parseDiskImages("<plist><dict><key>framework</key><string>1</string></dict></plist>");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Helpers for the FakePlatform fields: a success carrying v, or a failure.
Result<std::string> ok(std::string v) { return v; }
Result<std::string> bad() { return qb::fail("실패"); }

TEST(InstallCodeFind, ChoosesBySystem) {
  // The image list defaults to a failure, so a case that still finds a code shows the list was not
  // needed.
  const auto findWith = [](Os os, Result<std::string> exe, Result<std::string> images = bad()) {
    qb::test::FakePlatform sys;
    sys.executable = std::move(exe);
    sys.images = std::move(images);
    return find(os, sys);
  };
  // On Windows the code comes from the executable's own path, folder and copy suffix included.
  // Linux gives nullopt for the same path.
  const auto win = ok(R"(C:\Users\kim\AppData\Local\Quorbel\QuorbelApp-AB2C-XY9Z (1).exe)");
  EXPECT_EQ(findWith(Os::kWindows, win), "AB2C-XY9Z");
  EXPECT_EQ(findWith(Os::kLinux, win), std::nullopt);
  EXPECT_EQ(findWith(Os::kWindows, bad()), std::nullopt);
  EXPECT_EQ(find(Os::kWindows, qb::test::FakePlatform{}), std::nullopt);

  // The executable lies under /Volumes/Quorbel 1, the second image's mount in kPlist, which
  // settles the two differing codes to CDEF-GH23.
  const auto mac = ok("/Volumes/Quorbel 1/QuorbelApp.app/Contents/MacOS/quorbel-app");
  EXPECT_EQ(findWith(Os::kDarwin, mac, ok(kPlist)), "CDEF-GH23");
  EXPECT_EQ(findWith(Os::kDarwin, bad(), ok(kPlist)), std::nullopt);
  // A failing executable, a failing image list, an unparsable list, or a default FakePlatform each
  // give nullopt.
  EXPECT_EQ(findWith(Os::kDarwin, mac, bad()), std::nullopt);
  EXPECT_EQ(findWith(Os::kDarwin, mac, ok("<x")), std::nullopt);
  EXPECT_EQ(find(Os::kDarwin, qb::test::FakePlatform{}), std::nullopt);
}

}  // namespace
