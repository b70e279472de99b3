#pragma once
// Small pictures of this computer's screen for the window's space pane: a screenshot (PNG)
// shrunk to a card or a view and sent to the page as a JPEG data URL. The pane shows them next
// to each other, so the shrinking is exact arithmetic rather than whatever a library picks.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace qb::shot {

// How an image's pixels are laid out in `pix`, row after row without padding.
enum class Format {
  kGrey,        // 1 byte: the grey level
  kRGB,         // 3 bytes, opaque
  kRGBA,        // 4 bytes, straight (non-premultiplied) alpha
  kRGBAPremul,  // 4 bytes, colour already multiplied by alpha
};

struct Image {
  int width = 0;
  int height = 0;
  Format format = Format::kRGBA;
  std::vector<std::uint8_t> pix;

  std::size_t bytesPerPixel() const;
  std::size_t stride() const { return bytesPerPixel() * static_cast<std::size_t>(width); }
};

inline constexpr int kCardWidth = 320;
inline constexpr int kCardHeight = 200;
inline constexpr std::size_t kCardLimit = 20'000;
inline constexpr int kViewLongest = 1'280;
inline constexpr std::size_t kViewLimit = 500'000;
inline constexpr std::string_view kDataURLPrefix = "data:image/jpeg;base64,";

inline constexpr Sentinel kEmptyImage{"empty image"};
inline constexpr Sentinel kTooBig{"shot too big"};

// Any PNG: palette, grey and 16-bit images come out as kGrey, kRGB or kRGBA (16-bit samples
// keep their top byte; alpha stays straight). Zero width or height is kEmptyImage.
Result<Image> decodeShot(std::string_view png);

// One row as 8-bit RGB composited over white, `3 × width` bytes into `out`.
void readRow(const Image& image, int row, std::span<std::uint8_t> out);
std::vector<std::uint8_t> readRow(const Image& image, int row);

// The source pixels a destination pixel is made of, and their weights.
struct Tap {
  int index = 0;
  float weight = 0;
};
struct AxisTaps {
  // Destination pixel i uses taps[start[i] .. start[i + 1]).
  std::vector<std::size_t> start;
  std::vector<Tap> taps;

  std::span<const Tap> of(int i) const {
    return std::span<const Tap>(taps).subspan(start[i], start[i + 1] - start[i]);
  }
};

// `count` destination pixels over the source stretch [offset, offset + span) of an axis of
// `sourceSize` pixels: nearest pixel when enlarging, area average when shrinking.
AxisTaps axisTaps(int count, int sourceSize, double offset, double span);

// The rectangle (x, y, spanWidth, spanHeight) of `image` resampled to width × height, opaque
// kRGBA. Rows first, then columns, in 32-bit floating point.
Image resizeRGB(const Image& image, int width, int height, double x, double y, double spanWidth,
                double spanHeight);

// JPEG data URL at quality 60, else 45, whichever first fits in `limit` bytes; else kTooBig.
Result<std::string> encodeShot(const Image& image, std::size_t limit);

// The centre of the screenshot at the card's aspect ratio, as a 320 × 200 card.
Result<std::string> cardJPEG(std::string_view png);
// The whole screenshot, its longer side at most 1,280 pixels.
Result<std::string> viewJPEG(std::string_view png);

// The size a view of an image of this size gets.
struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};
Size viewSize(int width, int height);

// The part of an image a card shows: the largest centred rectangle of the card's aspect ratio.
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};
Rect cardSource(int width, int height);

}  // namespace qb::shot
