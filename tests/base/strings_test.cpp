/*
 * Table tests for the string and duration helpers. Each trim row feeds one input to all three trim
 * variants and compares each result with its own expected column, so a single row shows where the
 * three sets of white space differ. Collapsing, lower-case hex over string views and byte arrays,
 * and orDefault are checked with direct expectations.
 */
#include "base/strings.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>

#include "base/durations.hpp"

namespace qb::base {
namespace {

using namespace std::chrono_literals;

TEST(Strings, TrimsTakeTheirOwnWhiteSpace) {
  // Multi-byte UTF-8 spaces are built once so that rows can place them around text.
  const std::string nbsp = "\u00A0", ideographic = "\u3000", nel = "\u0085";
  const struct {
    const char* name;
    std::string in;
    std::string ascii, spaceTabLineEnds, unicode;
  } cases[] = {
      {"empty", "", "", "", ""},
      {"only space", " \t\r\n", "", "", ""},
      {"inner kept", "  a b\tc \n", "a b\tc", "a b\tc", "a b\tc"},
      {"vertical tab and form feed", "\v\fx\f\v", "x", "\v\fx\f\v", "x"},
      {"no-break space", nbsp + "x" + nbsp, nbsp + "x" + nbsp, nbsp + "x" + nbsp, "x"},
      {"ideographic and next line", ideographic + nel + " x " + ideographic,
       ideographic + nel + " x " + ideographic, ideographic + nel + " x " + ideographic, "x"},
      {"mixed ends", " " + nbsp + " x \t" + ideographic, nbsp + " x \t" + ideographic,
       nbsp + " x \t" + ideographic, "x"},
      {"bytes above ASCII are not space", "\xA0x\x85", "\xA0x\x85", "\xA0x\x85", "\xA0x\x85"},
  };
  // Each row checks all three trims. Vertical tab and form feed separate them: the ASCII trim
  // strips these, while the space, tab and line-end trim keeps them. Only the Unicode trim strips
  // no-break space, U+3000 and U+0085, and none of the trims treats a lone high byte as space.
  for (const auto& c : cases) {
    EXPECT_EQ(trimAsciiSpace(c.in), c.ascii) << c.name;
    EXPECT_EQ(trimSpaceTabAndLineEnds(c.in), c.spaceTabLineEnds) << c.name;
    EXPECT_EQ(trimUnicodeSpace(c.in), c.unicode) << c.name;
  }
}

TEST(Strings, CollapseMakesEachWhiteSpaceRunOneBlank) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"  fix\n\n the   build\t", "fix the build"},
      {"a\u3000\u00A0b", "a b"},
      {"\xA0x\x85 y", "\xA0x\x85 y"},
  };
  // Any run of mixed ASCII and Unicode spaces becomes one blank and the ends are trimmed. The lone
  // bytes A0 and 85 are kept as ordinary characters.
  for (const auto& c : cases) EXPECT_EQ(collapseUnicodeSpace(c.in), c.want) << c.in;
}

TEST(Strings, HexIsLowerCaseTwoDigitsPerByte) {
  EXPECT_EQ(hexLower(std::string_view()), "");
  EXPECT_EQ(hexLower(std::string_view("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  const std::array<unsigned char, 3> bytes{0x01, 0xab, 0x7e};
  EXPECT_EQ(hexLower(bytes), "01ab7e");
}

// A zero or negative duration falls back to the default. A 1ms value is kept even when the default
// is larger, and other duration types work too.
TEST(Durations, OrDefaultTakesOnlyPositiveValues) {
  EXPECT_EQ(orDefault(std::chrono::milliseconds(0), 10s), 10s);
  EXPECT_EQ(orDefault(std::chrono::milliseconds(-5), 300ms), 300ms);
  EXPECT_EQ(orDefault(std::chrono::milliseconds(1), 10s), 1ms);
  EXPECT_EQ(orDefault(std::chrono::nanoseconds(0), 2s), 2s);
}

}  // namespace
}  // namespace qb::base
