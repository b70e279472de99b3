// Shrinking a screenshot to the pane's card and view and encoding it as a JPEG data URL.

#include <turbojpeg.h>

#include <cmath>
#include <memory>

#include "base/base64.hpp"
#include "shot/shot.hpp"

namespace qb::shot {
namespace {

// Release the compressor handle and the library-allocated output buffer on every return path.
struct TjFree {
  void operator()(void* p) const { tjDestroy(p); }
};
struct TjBufFree {
  void operator()(unsigned char* p) const { tjFree(p); }
};

// The JPEG bytes at one quality.
Result<std::string> compress(const Image& image, int quality) {
  std::unique_ptr<void, TjFree> tj(tjInitCompress());
  // With a null handle, tjGetErrorStr2 reports the error from the failed initialisation.
  if (!tj) return fail("jpeg: " + std::string(tjGetErrorStr2(nullptr)));
  int pixelFormat = TJPF_RGBA;
  // 4:2:0 chroma subsampling for colour; grey uses its own mode.
  int subsampling = TJSAMP_420;
  switch (image.format) {
    case Format::kGrey:
      pixelFormat = TJPF_GRAY;
      subsampling = TJSAMP_GRAY;
      break;
    case Format::kRGB:
      pixelFormat = TJPF_RGB;
      break;
    case Format::kRGBA:
    case Format::kRGBAPremul:
      // Only opaque images come here (resizeRGB's), so the fourth byte is padding.
      pixelFormat = TJPF_RGBX;
      break;
  }
  unsigned char* buf = nullptr;
  unsigned long size = 0;  // NOLINT(google-runtime-int): the library's type
  // With buf null and flags 0, tjCompress2 allocates the output itself and sets size; owned frees
  // it whether or not compression succeeded.
  const int rc =
      tjCompress2(tj.get(), image.pix.data(), image.width, static_cast<int>(image.stride()),
                  image.height, pixelFormat, &buf, &size, subsampling, quality, 0);
  std::unique_ptr<unsigned char, TjBufFree> owned(buf);
  if (rc != 0) return fail("jpeg: " + std::string(tjGetErrorStr2(tj.get())));
  return std::string(reinterpret_cast<const char*>(buf), size);
}

// Tried in order; the first encoding within the limit wins.
constexpr int kQualities[] = {60, 45};

}  // namespace

Result<std::string> encodeShot(const Image& image, std::size_t limit) {
  // A compression error stops at once; only an oversized result moves on. The limit applies to the
  // JPEG bytes, before base64 grows them by a third.
  for (const int quality : kQualities) {
    auto jpeg = compress(image, quality);
    if (!jpeg) return fail(jpeg.error());
    if (jpeg->size() <= limit) return std::string(kDataURLPrefix) + base::encodeBase64(*jpeg);
  }
  return fail(kTooBig);
}

Rect cardSource(int width, int height) {
  const double w = width, h = height;
  // Compares aspect ratios without dividing: wider than 320:200 keeps the full height and crops
  // the width. 1920 × 1080: 345600 < 384000, span 1728, x 96.
  if (h * kCardWidth < w * kCardHeight) {
    const double span = h * kCardWidth / kCardHeight;
    return {(w - span) / 2, 0, span, h};
  }
  // Otherwise full width and a centred band: 1280 × 1024 gives span 800, y 112.
  const double span = kCardHeight * w / kCardWidth;
  return {0, (h - span) / 2, w, span};
}

Size viewSize(int width, int height) {
  const int longest = std::max(width, height);
  if (longest <= kViewLongest) return {width, height};
  // 2560 × 1440 becomes 1280 × round(1440 × 1280 / 2560) = 720; a side never drops below 1.
  const auto scaled = [&](int side) {
    return std::max(
        1, static_cast<int>(std::round(static_cast<double>(side) * kViewLongest / longest)));
  };
  if (width >= height) return {kViewLongest, scaled(height)};
  return {scaled(width), kViewLongest};
}

Result<std::string> cardJPEG(std::string_view png) {
  auto img = decodeShot(png);
  if (!img) return fail(img.error());
  const Rect r = cardSource(img->width, img->height);
  return encodeShot(resizeRGB(*img, kCardWidth, kCardHeight, r.x, r.y, r.width, r.height),
                    kCardLimit);
}

Result<std::string> viewJPEG(std::string_view png) {
  auto img = decodeShot(png);
  if (!img) return fail(img.error());
  const Size s = viewSize(img->width, img->height);
  return encodeShot(resizeRGB(*img, s.width, s.height, 0, 0, img->width, img->height), kViewLimit);
}

}  // namespace qb::shot
