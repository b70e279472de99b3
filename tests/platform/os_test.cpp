/*
 * Checks that Os values and their wire names convert both ways, and that parseOs matches only the
 * exact lower-case names.
 */
#include "platform/os.hpp"

#include <gtest/gtest.h>

namespace qb::platform {
namespace {

TEST(Os, NamesAreTheWireTextsBothWays) {
  const struct {
    Os os;
    std::string_view name;
  } cases[] = {{Os::kLinux, "linux"}, {Os::kDarwin, "darwin"}, {Os::kWindows, "windows"}};
  for (const auto& c : cases) {
    EXPECT_EQ(osName(c.os), c.name);
    EXPECT_EQ(parseOs(c.name), c.os);
  }
}

TEST(Os, OtherTextsAreNoSystem) {
  for (std::string_view text : {"", "Linux", "WINDOWS", "macos", "darwin ", "freebsd"}) {
    EXPECT_EQ(parseOs(text), std::nullopt) << text;
  }
}

// kHostOs is fixed when the code is built, and this test expects a Linux build.
TEST(Os, ThisBuildIsLinux) { EXPECT_EQ(kHostOs, Os::kLinux); }

}  // namespace
}  // namespace qb::platform
