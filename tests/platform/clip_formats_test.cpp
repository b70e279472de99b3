/*
 * Checks which listed Windows clipboard formats are kept when the clipboard is saved, and how the
 * size budget is counted. clipFormatsToKeep either returns the formats to store, in their listed
 * order, or refuses the whole list. ClipTally adds byte sizes one format at a time and refuses the
 * add that would go past kClipKeepMax, whether for one format or for the running sum.
 */
#include "platform/clip_formats.hpp"

#include <gtest/gtest.h>

namespace qb::platform {
namespace {

// The private and GDI object constants sit at the edges of the refused ranges, so the cases check
// that one past each edge is kept.
constexpr unsigned kHtml = 0xC0F1;    // a registered format ("HTML Format" and the like)
constexpr unsigned kPrivate = 0x200;  // CF_PRIVATEFIRST
constexpr unsigned kGdiLast = 0x3FF;  // CF_GDIOBJLAST
constexpr unsigned kOwnerDisplay = 128;
constexpr unsigned kDspEnhMetafile = 142;
constexpr unsigned kHdrop = 15;

TEST(ClipFormats, DerivedFormatsAreSkippedAndHandlesRefused) {
  struct Case {
    const char* name;
    std::vector<unsigned> listed;
    std::vector<unsigned> keep;  // empty with refused
    bool refused = false;
  };
  // A format the system can derive from another listed one is dropped wherever it stands, such as
  // CF_TEXT, CF_OEMTEXT and CF_LOCALE beside CF_UNICODETEXT. A single refused format turns the
  // whole answer into an error, even beside plain text, and an empty list gives an empty keep
  // list.
  const Case cases[] = {
      {"text with its unicode source",
       {kCfUnicodeText, kCfText, kCfOemText, kCfLocale},
       {kCfUnicodeText}},
      {"unicode listed after the derived ones",
       {kCfText, kCfLocale, kCfUnicodeText},
       {kCfUnicodeText}},
      {"ANSI text alone keeps it, not its locale", {kCfText, kCfLocale}, {kCfText}},
      {"OEM text alone keeps it, not its locale", {kCfOemText, kCfLocale}, {kCfOemText}},
      {"a locale with no text is kept", {kCfLocale}, {kCfLocale}},
      {"a bitmap beside its DIB keeps only the DIB", {kCfBitmap, kCfDib, kCfPalette}, {kCfDib}},
      {"a bitmap beside a DIBV5", {kCfDibV5, kCfBitmap}, {kCfDibV5}},
      {"a bitmap alone cannot be kept", {kCfBitmap}, {}, true},
      {"a palette alone cannot be kept", {kCfPalette}, {}, true},
      {"a metafile picture beside an enhanced metafile",
       {kCfEnhMetafile, kCfMetafilePict},
       {kCfEnhMetafile}},
      {"a metafile picture alone cannot be kept", {kCfMetafilePict}, {}, true},
      {"only a private format", {kPrivate}, {}, true},
      {"a private format beside text", {kCfUnicodeText, kPrivate}, {}, true},
      {"the last GDI object format", {kGdiLast}, {}, true},
      {"a window the owner draws into", {kOwnerDisplay}, {}, true},
      {"a display metafile", {kDspEnhMetafile}, {}, true},
      {"just above the GDI object range", {kGdiLast + 1}, {kGdiLast + 1}},
      {"just below the private range", {kPrivate - 1}, {kPrivate - 1}},
      {"registered formats and files keep their order",
       {kHtml, kHdrop, kCfUnicodeText, kCfText},
       {kHtml, kHdrop, kCfUnicodeText}},
      {"an empty clipboard", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto keep = clipFormatsToKeep(c.listed);
    if (c.refused) {
      ASSERT_FALSE(keep);
      EXPECT_EQ(keep.error().text(), "the clipboard holds a format that cannot be kept");
    } else {
      ASSERT_TRUE(keep) << keep.error().text();
      EXPECT_EQ(*keep, c.keep);
    }
  }
}

TEST(ClipFormats, TheTallyAllowsExactly32MiBPerFormatAndInAll) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    std::size_t failsAt;  // index of the refused add, or sizes.size() when all pass
  };
  // A format of exactly kClipKeepMax fits, but one byte more fails at index 0.
  const Case cases[] = {
      {"one format of exactly the limit", {kClipKeepMax}, 1},
      {"one format a byte over", {kClipKeepMax + 1}, 0},
      {"two halves fill it exactly", {kClipKeepMax / 2, kClipKeepMax / 2}, 2},
      {"a third byte tips it over", {kClipKeepMax / 2, kClipKeepMax / 2, 1}, 2},
      {"an absurd size does not wrap around", {1, SIZE_MAX}, 1},
      {"empty formats cost nothing", {0, kClipKeepMax, 0}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClipTally tally;
    std::size_t i = 0;
    // The break leaves i at the index of the refused add. With {1, SIZE_MAX}, a sum that wrapped
    // would come to 0 and pass, so failing at index 1 shows the total is compared without
    // overflow.
    for (; i < c.sizes.size(); ++i) {
      Status s = tally.add(c.sizes[i]);
      if (!s) {
        EXPECT_EQ(s.error().text(), "clipboard too large to keep");
        break;
      }
    }
    EXPECT_EQ(i, c.failsAt);
  }
}

}  // namespace
}  // namespace qb::platform
