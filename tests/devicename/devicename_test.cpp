/*
 * Tests how a device gets its display name. clean folds runs of whitespace, Unicode spaces
 * included, into one space, trims the ends and cuts to 64 code points. pick chooses a name from
 * Facts per OS: on Windows a non-generated host name beats the firmware model, on macOS the
 * computer name beats the host name, and Linux uses the host name alone. An empty result means no
 * usable name. read fills Facts from a platform, taking only what the given OS uses.
 */
#include "devicename/devicename.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/linux/linux_platform.hpp"
#include "support/fake_platform.hpp"

using namespace qb::devicename;
using qb::Os;

namespace {

// name becomes the test's suffix through the naming lambda, so it must be a valid gtest
// identifier.
struct CleanCase {
  const char* name;
  std::string in;
  std::string out;
};

class Clean : public ::testing::TestWithParam<CleanCase> {};

TEST_P(Clean, Folds) { EXPECT_EQ(clean(GetParam().in), GetParam().out); }

// The cut happens before the trim: 63 letters then " bcd" is cut to 64 code points ending in the
// space, which the trim removes, leaving 63 letters. Cuts count code points and never split one,
// so 63 letters plus two Hangul syllables keep only the first syllable.
INSTANTIATE_TEST_SUITE_P(
    Cases, Clean,
    ::testing::Values(
        CleanCase{"empty", "", ""}, CleanCase{"blank", " \t\r\n\v\f", ""},
        CleanCase{"runs", "  Kim's \t  Laptop\n", "Kim's Laptop"},
        CleanCase{"unicode_spaces", "\u00a0A\u3000B\u2009C\u0085", "A B C"},
        CleanCase{"korean_kept", "김 노트북", "김 노트북"},
        CleanCase{"cut_at_64", std::string(70, 'a'), std::string(64, 'a')},
        // 64 code points, 66 bytes: counted in characters, not bytes.
        CleanCase{"multibyte_fits", std::string(62, 'a') + "éé", std::string(62, 'a') + "éé"},
        CleanCase{"cut_never_splits", std::string(63, 'a') + "한글", std::string(63, 'a') + "한"},
        CleanCase{"cut_then_trim", std::string(63, 'a') + " bcd", std::string(63, 'a')}),
    [](const auto& info) { return std::string(info.param.name); });

struct PickCase {
  const char* name;
  qb::Os os;
  Facts facts;
  const char* want;
};

class PickName : public ::testing::TestWithParam<PickCase> {};

TEST_P(PickName, Picks) { EXPECT_EQ(pick(GetParam().os, GetParam().facts), GetParam().want); }

// Windows facts with the computer name, the first Facts member, left empty as read leaves it on
// Windows; the rest follow in Facts order.
Facts win(std::string host, std::string maker, std::string product, std::string family,
          std::string version) {
  return Facts{"",
               std::move(host),
               std::move(maker),
               std::move(product),
               std::move(family),
               std::move(version)};
}

// Generated host names, such as DESKTOP- with 7 characters, LAPTOP- with 8, or WIN-ABCDEFGH12, are
// skipped in any letter case; DESKTOP- with 8 or LAPTOP- with 7 is kept. A one-word product of
// letters and digits reads as a part number, so family is used instead. The version wins only for
// the manufacturer of the first two version cases, and only when it is not a placeholder.
// Placeholders count as nothing even with extra spaces.
INSTANTIATE_TEST_SUITE_P(
    Windows, PickName,
    ::testing::Values(
        PickCase{"named_host", Os::kWindows, win("  Kims  PC ", "Dell", "XPS 13", "", ""),
                 "Kims PC"},
        PickCase{"lenovo_version", Os::kWindows,
                 win("DESKTOP-AB12CD3", "LENOVO", "20XW003JGE", "ThinkPad X1",
                     "ThinkPad X1 Carbon Gen 9"),
                 "ThinkPad X1 Carbon Gen 9"},
        PickCase{
            "lenovo_placeholder_version", Os::kWindows,
            win("desktop-ab12cd3", "Lenovo", "20XW003JGE", "ThinkPad X1", "To Be Filled By O.E.M."),
            "ThinkPad X1"},
        PickCase{"version_ignored_elsewhere", Os::kWindows,
                 win("DESKTOP-AB12CD3", "HP", "", "", "Pavilion"), ""},
        PickCase{"part_number_skipped", Os::kWindows,
                 win("LAPTOP-ABCD1234", "HP", "8A3C7EA", "HP Pavilion", ""), "HP Pavilion"},
        PickCase{"product_with_words_and_digits", Os::kWindows,
                 win("WIN-ABCDEFGH12", "Dell", "XPS 13 9310", "", ""), "XPS 13 9310"},
        PickCase{"empty_host_uses_model", Os::kWindows,
                 win("", "Microsoft", "Surface Laptop 4", "", ""), "Surface Laptop 4"},
        PickCase{"not_generic_7_after_laptop", Os::kWindows, win("LAPTOP-ABCDEFG", "", "", "", ""),
                 "LAPTOP-ABCDEFG"},
        PickCase{"not_generic_8_after_desktop", Os::kWindows,
                 win("DESKTOP-AB12CD3X", "", "", "", ""), "DESKTOP-AB12CD3X"},
        PickCase{"placeholders_oem", Os::kWindows,
                 win("DESKTOP-AB12CD3", "To Be Filled By O.E.M.", "To Be Filled By O.E.M.",
                     "To be filled by OEM", ""),
                 ""},
        PickCase{"placeholders_system", Os::kWindows,
                 win("DESKTOP-AB12CD3", "System manufacturer", "System Product Name",
                     "System Family", ""),
                 ""},
        PickCase{"placeholders_default_zeros", Os::kWindows,
                 win("DESKTOP-AB12CD3", "", "Default string", "0000", ""), ""},
        PickCase{"placeholders_misc", Os::kWindows, win("DESKTOP-AB12CD3", "", "N/A", "xxxx", ""),
                 ""},
        PickCase{"placeholders_spaced", Os::kWindows,
                 win("DESKTOP-AB12CD3", "", "  System   Product  Name ", "NONE", ""), ""}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Others, PickName,
    ::testing::Values(PickCase{"mac_computer_name", Os::kDarwin,
                               Facts{" Kim's  MacBook ", "kims-mbp.local"}, "Kim's MacBook"},
                      PickCase{"mac_host_local", Os::kDarwin, Facts{" ", " kims-mbp.local \n"},
                               "kims-mbp"},
                      PickCase{"mac_host_plain", Os::kDarwin, Facts{"", "kims-mbp"}, "kims-mbp"},
                      PickCase{"linux_host", Os::kLinux, Facts{"ignored", " devbox\n"}, "devbox"},
                      PickCase{"linux_localhost", Os::kLinux, Facts{"", "LocalHost"}, ""},
                      PickCase{"linux_empty", Os::kLinux, Facts{"", " "}, ""},
                      PickCase{"linux_generic_kept", Os::kLinux, Facts{"", "DESKTOP-AB12CD3"},
                               "DESKTOP-AB12CD3"}),
    [](const auto& info) { return std::string(info.param.name); });

// One platform answers for every OS, so each read shows which facts that OS takes: Windows takes
// the host and firmware, macOS the computer and host names, and Linux the host name alone.
TEST(DeviceRead, TakesTheFactsEachSystemHas) {
  qb::test::FakePlatform sys;
  sys.host = "host";
  sys.computer = "Mac";
  sys.firmwareFacts = Firmware{"LENOVO", "20XW", "ThinkPad", "X1"};
  const Facts w = read(Os::kWindows, sys);
  EXPECT_EQ(w.computerName, "");
  EXPECT_EQ(w.hostName, "host");
  EXPECT_EQ(w.manufacturer, "LENOVO");
  EXPECT_EQ(w.product, "20XW");
  EXPECT_EQ(w.family, "ThinkPad");
  EXPECT_EQ(w.version, "X1");

  const Facts m = read(Os::kDarwin, sys);
  EXPECT_EQ(m.computerName, "Mac");
  EXPECT_EQ(m.hostName, "host");
  EXPECT_EQ(m.manufacturer, "");

  const Facts l = read(Os::kLinux, sys);
  EXPECT_EQ(l.computerName, "");
  EXPECT_EQ(l.hostName, "host");

  const Facts none =
      read(Os::kWindows, qb::test::FakePlatform{});  // facts the system lacks read as empty
  EXPECT_EQ(none.hostName, "");
  EXPECT_EQ(none.product, "");
}

// Reads the running system, so only a non-empty host name can be expected.
TEST(DeviceRead, SystemHostNameOnLinux) {
  EXPECT_FALSE(read(Os::kLinux, qb::platform::LinuxPlatform("")).hostName.empty());
}

}  // namespace
