/*
 * Tests the chat item helpers. They check how many UTF-16 units an item counts for each kind, the
 * photo-count title in Korean and English, and the upload form that cuts long texts and replaces
 * pictures with a title. They also cover trimming white space and collecting picture ids from user
 * items.
 */
#include "appchat/items.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qb::appchat {
namespace {

// 😀 is one character outside the BMP: 4 bytes, 2 UTF-16 units. 한 is 3 bytes, 1 unit.
const std::string kGrin = "\xF0\x9F\x98\x80";
const std::string kHan = "한";

// Builds n copies of s, used to reach the upload limits to the exact unit.
std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Only text kinds count, and a tool counts its name and summary but not its text. For example "a"
// + 😀 + 한 is 1 + 2 + 1 = 4 units, and a tool named "nav" with summary 😀 is 3 + 2 = 5.
TEST(Items, CharsCountUtf16UnitsPerKind) {
  struct Case {
    const char* name;
    Item item;
    std::size_t want;
  };
  const Case cases[] = {
      {"user ascii", {.kind = "user", .text = "hello"}, 5},
      {"assistant with emoji", {.kind = "assistant", .text = "a" + kGrin + kHan}, 4},
      {"tool counts name and summary",
       {.kind = "tool", .text = "xx", .name = "nav", .summary = kGrin},
       5},
      {"error counts nothing",
       {.kind = "error", .text = "x", .code = "internal", .detail = "long detail"},
       0},
      {"compacted counts nothing", {.kind = "compacted", .text = "x"}, 0},
      {"unknown kind counts nothing", {.kind = "", .text = "abc"}, 0},
      // A lone surrogate encoded in UTF-8 is not valid; its three bytes count one unit each.
      {"stray bytes one unit each", {.kind = "user", .text = "\xED\xA0\x80"}, 3},
      {"user attachments do not count",
       {.kind = "user", .attachments = {{.id = "img-1", .name = "long name"}}},
       0},
  };
  // SCOPED_TRACE names the failing case in the output, since all cases share one check.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.item.chars(), c.want);
  }
}

TEST(Items, PhotosTitle) {
  // Korean uses the same counter word for every count; English is singular only for exactly 1, so
  // 0 takes the plural.
  EXPECT_EQ(photosTitle("ko", 1), "사진 1장");
  EXPECT_EQ(photosTitle("ko", 3), "사진 3장");
  EXPECT_EQ(photosTitle("en", 1), "1 photo");
  EXPECT_EQ(photosTitle("en", 2), "2 photos");
  EXPECT_EQ(photosTitle("en", 0), "0 photos");
  EXPECT_EQ(photosTitle("", 1), "1 photo");  // anything but ko is English
}

// An item with pictures and no text gets the title in parentheses as its text, and the attachments
// are removed.
TEST(Items, ForUploadNamesPicturesAndDropsThem) {
  const Item pics{.kind = "user", .attachments = {{.id = "img-1"}, {.id = "img-2"}}};
  EXPECT_EQ(pics.forUpload("en"), (Item{.kind = "user", .text = "(2 photos)"}));
  EXPECT_EQ(pics.forUpload("ko"), (Item{.kind = "user", .text = "(사진 2장)"}));

  const Item one{.kind = "user", .attachments = {{.id = "img-1"}}};
  EXPECT_EQ(one.forUpload("en").text, "(1 photo)");

  // A text of its own stays; the pictures still go.
  const Item withText{.kind = "user", .text = "look", .attachments = {{.id = "img-1"}}};
  EXPECT_EQ(withText.forUpload("en"), (Item{.kind = "user", .text = "look"}));

  // Only user items are named after their pictures.
  const Item odd{.kind = "assistant", .attachments = {{.id = "img-1"}}};
  EXPECT_EQ(odd.forUpload("en"), (Item{.kind = "assistant"}));
}

TEST(Items, ForUploadCutsTextsKeepsErrorsWhole) {
  // kUploadTextMax - 1 units of 'a' plus 😀 (2 units) is one unit over the limit, and the cut drops
  // the whole emoji rather than half of its surrogate pair.
  const std::string longText = repeat("a", kUploadTextMax - 1) + kGrin;  // one unit over
  const Item ans{.kind = "assistant", .text = longText};
  EXPECT_EQ(ans.forUpload("en").text, repeat("a", kUploadTextMax - 1));

  // kUploadTextMax - 2 + 2 lands exactly on the limit, so the text is kept as it is.
  const Item exact{.kind = "assistant", .text = repeat("a", kUploadTextMax - 2) + kGrin};
  EXPECT_EQ(exact.forUpload("en").text, exact.text);

  // Sixty emoji (120 units) in the name come back as fifty, and 301 한 in the summary come back as
  // 300. The ok flag passes through unchanged.
  const Item t{.kind = "tool", .name = repeat(kGrin, 60), .summary = repeat(kHan, 301), .ok = true};
  const Item u = t.forUpload("ko");
  EXPECT_EQ(u.name, repeat(kGrin, 50));
  EXPECT_EQ(u.summary, repeat(kHan, 300));
  EXPECT_EQ(u.ok, std::optional<bool>(true));

  // An error's code and detail are never cut, even a 70,000-byte detail.
  const std::string huge = repeat("d", 70'000);
  const Item err{.kind = "error", .code = repeat("c", 200), .detail = huge};
  EXPECT_EQ(err.forUpload("en"), err);
}

// Only space, tab, CR, LF and the ideographic space U+3000 are trimmed, and only at the two ends,
// so inner spaces stay.
TEST(Items, TrimSpace) {
  const std::string ideo = "\xE3\x80\x80";
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"  hi  ", "hi"},
      {"\t\r\n hi \n\r\t", "hi"},
      {ideo + " " + ideo + "hi" + ideo, "hi"},
      {"a b", "a b"},
      {"   ", ""},
      {"", ""},
      // Other white space is kept: vertical tab, form feed, no-break space, em space.
      {"\vhi\f", "\vhi\f"},
      {"\xC2\xA0hi\xC2\xA0", "\xC2\xA0hi\xC2\xA0"},
      {"\xE2\x80\x83hi", "\xE2\x80\x83hi"},
      // A partial ideographic space is not one.
      {"\xE3\x80hi", "\xE3\x80hi"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

// Ids are gathered in order from user items only; the assistant's img-9 is skipped, as is a user
// item without attachments.
TEST(Items, PictureIdsComeFromUserItems) {
  const std::vector<Item> items = {
      {.kind = "user", .attachments = {{.id = "img-1"}, {.id = "img-2"}}},
      {.kind = "assistant", .attachments = {{.id = "img-9"}}},
      {.kind = "user", .text = "x"},
      {.kind = "user", .attachments = {{.id = "img-3"}}},
  };
  EXPECT_EQ(pictureIds(items), (std::vector<std::string>{"img-1", "img-2", "img-3"}));
}

}  // namespace
}  // namespace qb::appchat
