/*
 * Tests compareVersions, which must return 1, 0 or -1. Each case is also checked reversed, so the
 * result must flip sign. The first table sets the numbering rules, and the second covers very long
 * texts up to kMaxVersionText and beyond it.
 */
#include "versions/versions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qb {
namespace {

TEST(Versions, Compare) {
  struct Case {
    const char *a, *b;
    int want;
  };
  // Missing or empty parts count as 0. A part with a suffix, or with no digits at all, also counts
  // as 0, so "1.9.50-rc1" equals "1.9.0". Numbers too big for any integer type must still rank
  // correctly.
  const Case cases[] = {
      {"2", "1.99.99", 1},
      {"", "0", 0},
      {"1.10.0", "1.9.50", 1},
      {"1.9", "1.9.0", 0},
      {"1.9.50-rc1", "1.9.0", 0},
      {"1.9.50", "1.9.50", 0},
      {"1.9.49", "1.9.50", -1},
      {"1..2", "1.0.2", 0},
      {"dev", "0", 0},
      {"99999999999999999999999", "1", 1},
      {"1.2.3.4", "1.2.3", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(versions::compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(versions::compareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

// Versions come from the service and from other programs' output, so their length is anyone's
// choice: each is read once, and a text past the limit is never a version worth acting on.
TEST(Versions, LongTextsCompareExactlyOrNotAtAll) {
  const std::size_t max = versions::kMaxVersionText;
  auto repeat = [](std::string_view part, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += part;
    return s;
  };
  // At 250 digits these numbers are far beyond 64 bits. The cases pass only if leading zeros are
  // ignored, a longer digit run ranks higher, and equal lengths are compared digit by digit.
  const std::string zeros(200, '0'), nines(250, '9');
  struct Case {
    std::string name, a, b;
    int want;
  };
  // A text one character past the limit ranks below everything readable, even the empty text. Any
  // two such texts are equal, whatever their content.
  const Case cases[] = {
      {"leading zeros", zeros + "1.2", "1.2", 0},
      {"leading zeros in a later part", "1." + zeros + "9", "1.9", 0},
      {"leading zeros do not make a number larger", "1." + zeros + "9", "1.10", -1},
      {"many equal parts", repeat("1.", 120) + "1", repeat("1.", 120) + "1", 0},
      {"many parts, the last decides", repeat("1.", 120) + "2", repeat("1.", 120) + "1", 1},
      {"many zero parts equal a short version", "1" + repeat(".0", 127), "1", 0},
      {"a huge number beyond 64 bits", nines, nines.substr(1) + "8", 1},
      {"huge numbers differing in the last digit", nines.substr(1) + "8", nines.substr(1) + "9",
       -1},
      {"more digits is larger", "1" + std::string(30, '0'), std::string(25, '9'), 1},
      {"huge, with a suffix, counts as 0", nines + "-rc", "0", 0},
      {"at the limit is still read", "2" + std::string(max - 1, '0'), "1", 1},
      {"past the limit ranks below 0", std::string(max + 1, '9'), "0", -1},
      {"past the limit ranks below the empty text", std::string(max + 1, '1'), "", -1},
      {"two texts past the limit are equal", std::string(max + 1, '9'), std::string(max + 5, '1'),
       0},
      {"80 KB is not newer", std::string(80 * 1024, '9'), "1.9.50", -1},
      {"a MiB of dots is not newer", std::string(1 << 20, '.'), "1.9.50", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(versions::compareVersions(c.a, c.b), c.want) << c.name;
    EXPECT_EQ(versions::compareVersions(c.b, c.a), -c.want) << c.name << " (reversed)";
  }
}

}  // namespace
}  // namespace qb
