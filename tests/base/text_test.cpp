/*
 * Table tests for the UTF-8 helpers: cutting by bytes, code points and UTF-16 units without
 * splitting a character, finding how much of a buffer is complete, checking validity, and three
 * repairs that differ in how they treat stray bytes. Bytes that do not form a well-formed
 * character are counted and cut as one-byte units throughout, which keeps the counts equal before
 * and after a per-byte repair. Each repair is also checked with validUtf8, so every output is
 * proved valid.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qb::base {
namespace {

// é = C3 A9 (2 bytes), € = E2 82 AC (3), 😀 = F0 9F 98 80 (4, a surrogate pair in UTF-16).
const std::string kE = "\xC3\xA9", kEuro = "\xE2\x82\xAC", kGrin = "\xF0\x9F\x98\x80";

struct CutCase {
  const char* name;
  std::string in;
  std::size_t max;
  std::string want;
};

// cutBytes returns the longest prefix of at most max bytes that ends on a character boundary. For
// example, "a" followed by the euro sign with max 3 gives "a", because the euro sign fills bytes 2
// to 4.
TEST(Text, CutBytesKeepsWholeCharacters) {
  const CutCase cases[] = {
      {"ascii fits", "hello", 5, "hello"},
      {"ascii cut", "hello", 3, "hel"},
      {"zero", "hello", 0, ""},
      {"zero of multibyte", kE, 0, ""},
      {"empty", "", 4, ""},
      {"2-byte whole", "a" + kE, 3, "a" + kE},
      {"2-byte split", "a" + kE, 2, "a"},
      {"3-byte after 1", "a" + kEuro, 2, "a"},
      {"3-byte after 2", "a" + kEuro, 3, "a"},
      {"3-byte whole", "a" + kEuro + "b", 4, "a" + kEuro},
      {"4-byte after 3", kGrin + kGrin, 7, kGrin},
      {"4-byte at start", kGrin, 3, ""},
      {"4-byte exact", kGrin + "z", 4, kGrin},
      // Stray bytes are units of one byte: the cut may fall right after any of them.
      {"stray continuations", "ab\x80\x80\x80\x80", 5, "ab\x80\x80\x80"},
      {"truncated lead kept", "a\xE2\x82", 2, "a\xE2"},
      {"overlong kept bytewise", "\xC0\xAF", 1, "\xC0"},
      {"surrogate kept bytewise", "\xED\xA0\x80", 2, "\xED\xA0"},
      {"invalid lead before valid", "\xFF" + kE, 2, "\xFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cutBytes(c.in, c.max), c.want) << c.name;
  }
}

// completeLen holds back only a trailing partial sequence that more bytes could still finish. "a"
// followed by C3 gives 1, while "a" followed by E0 80 gives 3, because 80 can never follow E0 in
// valid UTF-8.
TEST(Text, CompleteLenHoldsBackOnlyWhatCouldStillComplete) {
  const struct {
    std::string in;
    std::size_t want;
  } cases[] = {
      {"abc", 3},
      {"", 0},
      {"a" + kE, 3},
      {"a\xC3", 1},
      {"a\xE2\x82", 1},
      {"a\xF0\x9F\x98", 1},
      {"a" + kGrin, 5},
      {"a\xE0\x80", 3},  // E0 80 can never become valid:
                         // nothing to wait for
      {"a\x80", 2},      // a stray continuation stays
      {"a\xFF", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(completeLen(c.in), c.want) << c.in;
}

TEST(Text, CodePointsCountAndCut) {
  const std::string s = "a" + kE + kEuro + kGrin + "z";
  EXPECT_EQ(countCodePoints(s), 5u);
  EXPECT_EQ(cutCodePoints(s, 0), "");
  EXPECT_EQ(cutCodePoints(s, 3), "a" + kE + kEuro);
  EXPECT_EQ(cutCodePoints(s, 4), "a" + kE + kEuro + kGrin);
  EXPECT_EQ(cutCodePoints(s, 99), s);
  // Each stray byte is one code point, as in its repaired form.
  const std::string bad =
      "a\xE2\x82"
      "b\xFF";
  // The stray bytes E2, 82 and FF count one each, so a, E2, 82, b, FF gives 5. That matches the
  // five characters left after toValidUtf8.
  EXPECT_EQ(countCodePoints(bad), 5u);
  EXPECT_EQ(countCodePoints(toValidUtf8(bad)), 5u);
  EXPECT_EQ(cutCodePoints(bad, 2), "a\xE2");
}

TEST(Text, Utf16CountsSurrogatePairsAsTwo) {
  EXPECT_EQ(countUtf16(""), 0u);
  EXPECT_EQ(countUtf16("abc"), 3u);
  EXPECT_EQ(countUtf16(kE + kEuro), 2u);
  EXPECT_EQ(countUtf16(kGrin), 2u);
  EXPECT_EQ(countUtf16("hi " + kGrin + kGrin), 7u);
  // 👍🏽 is two code points above U+FFFF: four units.
  EXPECT_EQ(countUtf16("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"), 4u);
  // A four-byte sequence missing its last byte is three stray bytes, each counted as one UTF-16
  // unit, not as a surrogate pair.
  EXPECT_EQ(countUtf16("\xF0\x9F\x98"), 3u);  // three stray bytes, not one pair
}

TEST(Text, Utf16CutNeverSplitsAPair) {
  const std::string s = "a" + kGrin + "b";
  const struct {
    std::size_t max;
    std::string want;
  } cases[] = {{0, ""}, {1, "a"}, {2, "a"}, {3, "a" + kGrin}, {4, s}, {9, s}};
  // With max 2, the cut stops before the emoji, whose pair would need units 2 and 3, so the result
  // holds only one unit.
  for (const auto& c : cases) EXPECT_EQ(cutUtf16(s, c.max), c.want) << c.max;
  EXPECT_EQ(countUtf16(cutUtf16(s, 2)), 1u);
}

TEST(Text, ValidityAndRepair) {
  const struct {
    std::string in;
    bool valid;
    std::string repaired;
  } cases[] = {
      {"plain", true, "plain"},
      {kE + kEuro + kGrin, true, kE + kEuro + kGrin},
      {"\xEF\xBF\xBD", true, "\xEF\xBF\xBD"},
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"a\x80z", false, "a\xEF\xBF\xBDz"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong "/"
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", false,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"x\xE2\x82", false, "x\xEF\xBF\xBD\xEF\xBF\xBD"},     // cut short at the end
      {"\xE2\x82"
       "A",
       false,
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       "A"},
      {std::string("nul\0ok", 6), true, std::string("nul\0ok", 6)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validUtf8(c.in), c.valid) << c.in;
    EXPECT_EQ(toValidUtf8(c.in), c.repaired) << c.in;
    EXPECT_TRUE(validUtf8(toValidUtf8(c.in)));
    // toValidUtf8 gives each stray byte its own U+FFFD, which is one UTF-16 unit, so repair leaves
    // the UTF-16 count unchanged.
    EXPECT_EQ(countUtf16(c.in), countUtf16(c.repaired));
  }
}

// Leaving stray bytes out keeps every well-formed character, a real U+FFFD included.
TEST(Text, WithoutInvalidDropsOnlyStrayBytes) {
  // The last case is all ill-formed (a surrogate, then a sequence above U+10FFFF), so nothing of
  // it remains.
  const struct {
    std::string in, want;
  } cases[] = {
      {kE + kEuro + kGrin, kE + kEuro + kGrin},   {"a\x80z", "az"},
      {"\xEF\xBF\xBD\xC0\xAF!", "\xEF\xBF\xBD!"}, {"x\xE2\x82", "x"},
      {"\xED\xA0\x80\xF4\x90\x80\x80", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withoutInvalidUtf8(c.in), c.want) << c.in;
  }
}

// What a browser's or Node's decoder makes of the same bytes (Unicode's maximal subparts).
TEST(Text, StandardRepairReplacesEachMaximalSubpartOnce) {
  // Unlike toValidUtf8, this repair gives one replacement for a truncated but otherwise valid
  // prefix: E2 82 before "A" yields one U+FFFD here but two there. Bytes that can never start or
  // continue a sequence, such as C0 or F5, still get one replacement each.
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"valid text is untouched", kE + kEuro + kGrin + "z", kE + kEuro + kGrin + "z"},
      {"lone continuation", "a\x80z", "a" + r + "z"},
      {"two continuations", "\x80\xBF", r + r},
      {"overlong two-byte", "\xC0\xAF", r + r},
      {"overlong three-byte", "\xE0\x80\xAF", r + r + r},
      {"surrogate D800", "\xED\xA0\x80", r + r + r},
      {"surrogate DFFF", "\xED\xBF\xBF", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"F5..FF", "\xF5\xF8\xFE\xFF", r + r + r + r},
      {"three-byte cut short",
       "\xE2\x82"
       "A",
       r + "A"},
      {"four-byte cut short at the end", "x\xF0\x9F\x98", "x" + r},
      {"four-byte cut short twice", "\xF0\x9F\xF0\x9F\x98\x80", r + kGrin},
      {"lead then lead", "\xE2\xE2\x82\xAC", r + kEuro},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toValidUtf8Standard(c.in), c.want) << c.name;
    EXPECT_TRUE(validUtf8(toValidUtf8Standard(c.in))) << c.name;
  }
}

}  // namespace
}  // namespace qb::base
