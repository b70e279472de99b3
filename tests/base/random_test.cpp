/*
 * Checks the random helpers: hex strings with the asked length and lower-case digits, text drawn
 * only from a given alphabet, indexes within range, fractions in [0, 1), and byte fills that cover
 * the whole buffer.
 */
#include "base/random.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

namespace qb::base {
namespace {

TEST(Random, HexHasTheLengthAndDigitsAsked) {
  for (std::size_t n : {0u, 1u, 8u, 16u}) {
    const std::string h = randomHex(n);
    // Two hex digits per byte: n = 0 gives "", and n = 16 gives 32 characters.
    EXPECT_EQ(h.size(), 2 * n);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
  }
  // Two independent 16-byte draws match with chance 2^-128.
  EXPECT_NE(randomHex(16), randomHex(16));
}

TEST(Random, TextDrawsOnlyFromItsAlphabetAndReachesAllOfIt) {
  const std::string_view alphabet = "abc0";
  std::set<char> seen;
  // 200 strings of 8 characters give 1600 draws over 4 characters, so a character that never shows
  // up would point to a skewed draw.
  for (int i = 0; i < 200; ++i) {
    const std::string t = randomText(8, alphabet);
    ASSERT_EQ(t.size(), 8u);
    for (char c : t) {
      ASSERT_NE(alphabet.find(c), std::string_view::npos) << t;
      seen.insert(c);
    }
  }
  EXPECT_EQ(seen.size(), alphabet.size());
}

TEST(Random, IndexStaysInRange) {
  // With a single slot, the only valid index is 0.
  EXPECT_EQ(randomIndex(1), 0u);
  std::array<int, 3> hits{};
  for (int i = 0; i < 300; ++i) {
    const std::size_t k = randomIndex(hits.size());
    ASSERT_LT(k, hits.size());
    ++hits[k];
  }
  for (int h : hits) EXPECT_GT(h, 0);
}

TEST(Random, FractionIsInTheHalfOpenUnitRange) {
  for (int i = 0; i < 1000; ++i) {
    const double f = randomFraction();
    ASSERT_GE(f, 0.0);
    ASSERT_LT(f, 1.0);
  }
}

TEST(Random, BytesReachTheEndOfTheBuffer) {
  // The last 16 bytes all zero after a fill would be a 2^-128 event.
  std::array<unsigned char, 64> buf{};
  randomBytes(buf);
  bool any = false;
  for (std::size_t i = buf.size() - 16; i < buf.size(); ++i) any = any || buf[i] != 0;
  EXPECT_TRUE(any);
}

}  // namespace
}  // namespace qb::base
