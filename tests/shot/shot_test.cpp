/*
 * Tests the screenshot path from PNG bytes to size-limited JPEG data URLs. It covers how output
 * pixels map to weighted source taps, where the centred card crop sits, how large a view becomes,
 * how RGB pixels are resized and how rows are composited over white. PNGs of every colour type are
 * written with libpng through the helper header, so decoding meets real files, and broken or
 * oversized headers must be refused. Encoded results are checked by reading the JPEG header back
 * with turbojpeg.
 */
#include "shot/shot.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "shot/png_writer.hpp"

namespace qb::shot {
namespace {

using test::PngSpec;
using test::rgbPng;
using test::writePng;

// want[i] lists output pixel i's taps as (source index, weight) pairs.
struct TapsCase {
  const char* name;
  int count, sourceSize;
  double offset, span;
  std::vector<std::vector<std::pair<int, float>>> want;
};

// In "two of three", each output pixel spans 1.5 source pixels. Pixel 0 takes all of 0 and half of
// 1, with weights 1/1.5 and 0.5/1.5. In "fractional start", the span from 0.5 to 2.5 covers 0.5, 1
// and 0.5 of pixels 0, 1 and 2, each divided by 2. Indices past the end clamp to the last source
// pixel, so "shrunk past the end" reads pixel 1 twice.
TEST(AxisTaps, NearestWhenEnlargingAreaWhenShrinking) {
  const float third = 1.0F / 3, twoThirds = 2.0F / 3;
  const std::vector<TapsCase> cases = {
      {"same size", 3, 3, 0, 3, {{{0, 1}}, {{1, 1}}, {{2, 1}}}},
      {"halve", 1, 2, 0, 2, {{{0, 0.5F}, {1, 0.5F}}}},
      {"double", 4, 2, 0, 2, {{{0, 1}}, {{0, 1}}, {{1, 1}}, {{1, 1}}}},
      {"two of three", 2, 3, 0, 3, {{{0, twoThirds}, {1, third}}, {{1, third}, {2, twoThirds}}}},
      {"enlarged past the end clamps", 2, 3, 2.5, 1, {{{2, 1}}, {{2, 1}}}},
      {"shrunk past the end clamps", 1, 2, 1, 2, {{{1, 0.5F}, {1, 0.5F}}}},
      {"fractional start", 1, 4, 0.5, 2, {{{0, 0.25F}, {1, 0.5F}, {2, 0.25F}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AxisTaps t = axisTaps(c.count, c.sourceSize, c.offset, c.span);
    // start holds one more entry than there are output pixels.
    ASSERT_EQ(t.start.size(), c.want.size() + 1);
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      const auto got = t.of(static_cast<int>(i));
      ASSERT_EQ(got.size(), c.want[i].size()) << "pixel " << i;
      for (std::size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(got[k].index, c.want[i][k].first) << "pixel " << i << " tap " << k;
        EXPECT_FLOAT_EQ(got[k].weight, c.want[i][k].second) << "pixel " << i << " tap " << k;
      }
    }
  }
}

// A card is 1.6 times as wide as it is tall. From 3000×1000, the centred 1600 columns start at
// (3000 − 1600) / 2 = 700. A 1000×1000 square keeps its full width and takes 625 rows from y =
// 187.5. A 320×200 picture already has that shape and is taken whole.
TEST(AxisTaps, CardOfAWideScreenTakesItsCentre) {
  const Rect r = cardSource(3000, 1000);
  EXPECT_EQ(r, (Rect{700, 0, 1600, 1000}));
  EXPECT_EQ(cardSource(1000, 1000), (Rect{0, 187.5, 1000, 625}));
  EXPECT_EQ(cardSource(320, 200), (Rect{0, 0, 320, 200}));

  // The taps run from the crop's first column to its last, 700 + 1600 − 1 = 2299.
  const AxisTaps t = axisTaps(kCardWidth, 3000, r.x, r.width);
  EXPECT_EQ(t.taps.front().index, 700);
  EXPECT_EQ(t.taps.back().index, 2299);
  EXPECT_EQ(t.taps.size(), 1600U);  // five whole source pixels for each card pixel
}

// The longer side scales to 1280 and the other side is rounded. 1000×3000 gives 426.7, so 427, and
// 2560×5 gives 2.5, so 3. 2561×1 would round to 0 but keeps 1. A picture already within 1280, like
// 800×600, keeps its size.
TEST(ViewSize, LongerSideBecomes1280) {
  struct Case {
    int w, h;
    Size want;
  };
  const std::vector<Case> cases = {
      {2560, 1600, {1280, 800}}, {1000, 3000, {427, 1280}}, {1280, 1280, {1280, 1280}},
      {800, 600, {800, 600}},    {2560, 5, {1280, 3}},      {2561, 1, {1280, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(viewSize(c.w, c.h), c.want) << c.w << "x" << c.h;
}

// Wraps packed 3-byte pixels as an RGB image.
Image rgb(int w, int h, std::vector<std::uint8_t> pix) {
  return Image{.width = w, .height = h, .format = Format::kRGB, .pix = std::move(pix)};
}

TEST(ResizeRGB, AveragesWhenShrinkingRepeatsWhenEnlarging) {
  // (0+255+10+100)/4 = 91.25, (0+255+20+100)/4 = 93.75, (0+255+30+100)/4 = 96.25; +0.5, cut.
  const Image two = rgb(2, 2, {0, 0, 0, 255, 255, 255, 10, 20, 30, 100, 100, 100});
  // The shrunk result comes back as RGBA with alpha 255.
  const Image one = resizeRGB(two, 1, 1, 0, 0, 2, 2);
  EXPECT_EQ(one.format, Format::kRGBA);
  EXPECT_EQ(one.pix, (std::vector<std::uint8_t>{91, 94, 96, 255}));

  // Enlarging 2 columns to 4 repeats each source pixel twice instead of blending neighbours.
  const Image wide = resizeRGB(rgb(2, 1, {1, 2, 3, 4, 5, 6}), 4, 1, 0, 0, 2, 1);
  EXPECT_EQ(wide.pix,
            (std::vector<std::uint8_t>{1, 2, 3, 255, 1, 2, 3, 255, 4, 5, 6, 255, 4, 5, 6, 255}));
}

// Each source pixel sets one channel to 200 according to its column: red left of 700, green from
// 700 to 2299, blue from 2300. Every card pixel must be pure green, so no tap may reach outside
// the crop.
TEST(ResizeRGB, CardOfAWideScreenShowsOnlyItsCentre) {
  // Red left of the centre 1600 columns, green inside, blue right of them.
  const int w = 3000, h = 1000;
  std::vector<std::uint8_t> pix(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = pix.data() + (static_cast<std::size_t>(y) * w + x) * 3;
      p[x < 700 ? 0 : x < 2300 ? 1 : 2] = 200;
    }
  }
  const Rect r = cardSource(w, h);
  const Image card =
      resizeRGB(rgb(w, h, std::move(pix)), kCardWidth, kCardHeight, r.x, r.y, r.width, r.height);
  ASSERT_EQ(card.pix.size(), std::size_t{kCardWidth} * kCardHeight * 4);
  for (std::size_t i = 0; i < card.pix.size(); i += 4) {
    ASSERT_EQ(card.pix[i], 0) << "pixel " << i / 4;
    ASSERT_EQ(card.pix[i + 1], 200) << "pixel " << i / 4;
    ASSERT_EQ(card.pix[i + 2], 0) << "pixel " << i / 4;
  }
}

TEST(ReadRow, CompositesOverWhite) {
  struct Case {
    const char* name;
    Format format;
    std::vector<std::uint8_t> pixel;
    std::vector<std::uint8_t> want;
  };
  // For "straight one", black at alpha 1 gives (255 × 254 + 127) / 255 = 254. Premultiplied colour
  // already holds its alpha, so only white's share is added: 100 + 127 = 227, and 10 + 127 = 137.
  const std::vector<Case> cases = {
      // (200×128 + 255×127 + 127) / 255 = 227; (10×128 + 255×127 + 127) / 255 = 132
      {"straight half", Format::kRGBA, {200, 10, 255, 128}, {227, 132, 255}},
      {"straight clear", Format::kRGBA, {200, 10, 0, 0}, {255, 255, 255}},
      {"straight opaque", Format::kRGBA, {200, 10, 0, 255}, {200, 10, 0}},
      {"straight one", Format::kRGBA, {0, 0, 0, 1}, {254, 254, 254}},
      {"premultiplied half", Format::kRGBAPremul, {100, 10, 128, 128}, {227, 137, 255}},
      {"premultiplied clear", Format::kRGBAPremul, {0, 0, 0, 0}, {255, 255, 255}},
      {"grey", Format::kGrey, {77}, {77, 77, 77}},
      {"opaque colour", Format::kRGB, {1, 2, 3}, {1, 2, 3}},
  };
  // Each case is a single pixel, so readRow of row 0 is that pixel as three RGB bytes.
  for (const auto& c : cases) {
    const Image img{.width = 1, .height = 1, .format = c.format, .pix = c.pixel};
    EXPECT_EQ(readRow(img, 0), c.want) << c.name;
  }
}

// Splits each 16-bit sample into two bytes, high byte first, the order in which PNG stores them.
std::vector<std::uint8_t> big16(std::initializer_list<int> samples) {
  std::vector<std::uint8_t> out;
  for (const int s : samples) {
    out.push_back(static_cast<std::uint8_t>(s >> 8));
    out.push_back(static_cast<std::uint8_t>(s & 0xff));
  }
  return out;
}

// In "rgb 16", each expected byte is the sample's high byte. Interlaced rows must come back in
// picture order, so row 0 is the first nine bytes. The 1-bit grey row 101 reads white, black,
// white, and the 4-bit palette byte 0x10 holds index 1 then index 0. Grey 0 at alpha 128, and the
// palette's half-alpha entry, composite over white like the straight-alpha cases.
TEST(DecodeShot, EveryColourTypeReadsAsComposited) {
  struct Case {
    const char* name;
    PngSpec png;
    Format format;
    std::vector<std::uint8_t> firstRow;  // readRow of row 0
  };
  const std::vector<Case> cases = {
      {"rgb 8",
       {.width = 2, .height = 1, .rows = {1, 2, 3, 4, 5, 6}},
       Format::kRGB,
       {1, 2, 3, 4, 5, 6}},
      {"rgba 8 straight",
       {.width = 1, .height = 1, .colourType = PNG_COLOR_TYPE_RGBA, .rows = {200, 10, 255, 128}},
       Format::kRGBA,
       {227, 132, 255}},
      // Straight alpha in 16 bits too: taken as premultiplied it would read 255 for red.
      {"rgba 16 straight",
       {.width = 1,
        .height = 1,
        .colourType = PNG_COLOR_TYPE_RGBA,
        .bitDepth = 16,
        .rows = big16({0xC8FF, 0x0A00, 0xFFFF, 0x8012})},
       Format::kRGBA,
       {227, 132, 255}},
      {"rgb 16",
       {.width = 1, .height = 1, .bitDepth = 16, .rows = big16({0x0102, 0xFF00, 0x7F7F})},
       Format::kRGB,
       {1, 255, 127}},
      {"rgb interlaced",
       {.width = 3,
        .height = 2,
        .interlaced = true,
        .rows = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}},
       Format::kRGB,
       {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"grey 8",
       {.width = 2, .height = 1, .colourType = PNG_COLOR_TYPE_GRAY, .rows = {9, 250}},
       Format::kGrey,
       {9, 9, 9, 250, 250, 250}},
      {"grey 1",
       {.width = 3,
        .height = 1,
        .colourType = PNG_COLOR_TYPE_GRAY,
        .bitDepth = 1,
        .rows = {0b10100000}},
       Format::kGrey,
       {255, 255, 255, 0, 0, 0, 255, 255, 255}},
      {"grey alpha",
       {.width = 1, .height = 1, .colourType = PNG_COLOR_TYPE_GRAY_ALPHA, .rows = {0, 128}},
       Format::kRGBA,
       {127, 127, 127}},
      {"palette with alpha",
       {.width = 2,
        .height = 1,
        .colourType = PNG_COLOR_TYPE_PALETTE,
        .rows = {0, 1},
        .palette = {{10, 20, 30}, {200, 10, 255}},
        .paletteAlpha = {255, 128}},
       Format::kRGBA,
       {10, 20, 30, 227, 132, 255}},
      {"palette 4 bit",
       {.width = 2,
        .height = 1,
        .colourType = PNG_COLOR_TYPE_PALETTE,
        .bitDepth = 4,
        .rows = {0x10},
        .palette = {{10, 20, 30}, {40, 50, 60}}},
       Format::kRGB,
       {40, 50, 60, 10, 20, 30}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each picture goes through libpng's writer and back through decodeShot. Width, height and
    // format must match, and row 0 must read as listed.
    const auto img = decodeShot(writePng(c.png));
    ASSERT_TRUE(img) << img.error().text();
    EXPECT_EQ(img->width, c.png.width);
    EXPECT_EQ(img->height, c.png.height);
    EXPECT_EQ(img->format, c.format);
    EXPECT_EQ(readRow(*img, 0), c.firstRow);
  }
}

TEST(DecodeShot, RefusesEmptyAndBrokenPictures) {
  // A header that declares a width of 0.
  std::string zeroWide = writePng({.width = 1, .height = 1, .rows = {1, 2, 3}});
  // In a PNG, the width is the four bytes at offset 16, after the 8-byte signature and the IHDR
  // chunk's length and type.
  zeroWide.replace(16, 4, std::string(4, '\0'));
  const auto empty = decodeShot(zeroWide);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().is(kEmptyImage));
  EXPECT_EQ(empty.error().text(), "empty image");

  // A valid header that declares a picture far larger than any screen: refused before any
  // memory is taken for it.
  std::string huge = writePng({.width = 1, .height = 1, .rows = {1, 2, 3}});
  // Width and height are overwritten at offsets 16 to 23. The IHDR CRC, over the chunk type and
  // its 13 data bytes from offset 12, is then recomputed and stored big-endian at offsets 29 to
  // 32. The header stays valid, so only the size check can refuse it.
  huge.replace(16, 8, std::string("\x00\x01\x00\x00\x00\x01\x00\x00", 8));
  const auto crc =
      static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(huge.data() + 12), 17));
  for (int i = 0; i < 4; ++i) huge[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
  const auto tooLarge = decodeShot(huge);
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().text(), "png: image too large");

  const std::string whole = rgbPng(2, 2, std::vector<std::uint8_t>(12, 7));
  // Text that is not a PNG, a file cut 20 bytes short and an empty input must each fail with a
  // png: error.
  for (const std::string& bad :
       {std::string("not a png"), whole.substr(0, whole.size() - 20), std::string()}) {
    const auto r = decodeShot(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("png: ")) << r.error().text();
  }
}

// Bytes from a seeded generator: the same for each seed, and hard to compress, which the size
// tests rely on.
std::vector<std::uint8_t> noise(int w, int h, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> pix(static_cast<std::size_t>(w) * h * 3);
  for (auto& b : pix) b = static_cast<std::uint8_t>(gen());
  return pix;
}

struct Jpeg {
  int width = 0, height = 0;
  std::size_t bytes = 0;
};

// Strips the data URL prefix, decodes the base64 and reads only the JPEG header with turbojpeg;
// bytes is the decoded JPEG size. On bad base64, it records a failure and returns zeros.
Jpeg readDataURL(const std::string& url) {
  EXPECT_TRUE(url.starts_with(kDataURLPrefix)) << url.substr(0, 40);
  const auto bytes = base::decodeBase64(url.substr(kDataURLPrefix.size()));
  EXPECT_TRUE(bytes);
  if (!bytes) return {};
  tjhandle tj = tjInitDecompress();
  Jpeg j{.bytes = bytes->size()};
  int subsampling = 0, colourspace = 0;
  EXPECT_EQ(tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(bytes->data()),
                                bytes->size(), &j.width, &j.height, &subsampling, &colourspace),
            0);
  tjDestroy(tj);
  return j;
}

// A 1 MiB limit fits the best quality. A limit one byte under that size forces the lower quality,
// which must come out smaller. One byte under the lower result leaves no quality that fits, so
// encoding fails with kTooBig.
TEST(EncodeShot, FallsBackToTheLowerQualityThenGivesUp) {
  const Image img = rgb(64, 64, noise(64, 64, 7));
  const auto roomy = encodeShot(img, 1 << 20);
  ASSERT_TRUE(roomy);
  const Jpeg best = readDataURL(*roomy);
  EXPECT_EQ(best.width, 64);
  EXPECT_EQ(best.height, 64);

  const auto tighter = encodeShot(img, best.bytes - 1);
  ASSERT_TRUE(tighter);
  const Jpeg lower = readDataURL(*tighter);
  EXPECT_LT(lower.bytes, best.bytes);

  const auto none = encodeShot(img, lower.bytes - 1);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(kTooBig));
  EXPECT_EQ(none.error().text(), "shot too big");
}

TEST(ShrinkShot, CardAndViewOfAScreenshot) {
  // A uniform 2560×1600 screenshot gives a 1280×800 view and a 320×200 card, each within its byte
  // limit. The 3×2 picture below keeps its own width.
  const std::string png = rgbPng(2560, 1600, std::vector<std::uint8_t>(2560 * 1600 * 3, 90));
  const auto view = viewJPEG(png);
  ASSERT_TRUE(view) << view.error().text();
  const Jpeg v = readDataURL(*view);
  EXPECT_EQ(v.width, 1280);
  EXPECT_EQ(v.height, 800);
  EXPECT_LE(v.bytes, kViewLimit);

  const auto card = cardJPEG(png);
  ASSERT_TRUE(card) << card.error().text();
  const Jpeg c = readDataURL(*card);
  EXPECT_EQ(c.width, 320);
  EXPECT_EQ(c.height, 200);
  EXPECT_LE(c.bytes, kCardLimit);

  const auto small = viewJPEG(rgbPng(3, 2, std::vector<std::uint8_t>(18, 1)));
  ASSERT_TRUE(small);
  EXPECT_EQ(readDataURL(*small).width, 3);
}

TEST(ShrinkShot, NoisyCardIsTooBig) {
  // Random pixels do not compress: 320 × 200 of them exceed 20,000 bytes at either quality.
  const auto card = cardJPEG(rgbPng(320, 200, noise(320, 200, 3)));
  ASSERT_FALSE(card);
  EXPECT_TRUE(card.error().is(kTooBig));
  // viewJPEG refuses input that is not a PNG.
  EXPECT_FALSE(viewJPEG("nothing"));
}

}  // namespace
}  // namespace qb::shot
