// PNG decoding and the per-row reading every resample starts from.

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>

#include "shot/shot.hpp"

namespace qb::shot {
namespace {

// libpng reports errors by longjmp. Everything with a destructor lives in the caller, outside
// the frames a jump crosses; these functions hold only plain values.
struct Reader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::string_view src;
  // Read offset into src; readBytes advances it and never lets it pass src's end.
  std::size_t pos = 0;
  char error[200] = {};
};

// Copies libpng's message into the Reader before jumping back to the setjmp in readHeader or
// readPixels, so decodeShot can still report it afterwards; a null message becomes "bad png", and
// longer ones are cut to 199 characters.
void onError(png_structp png, png_const_charp message) {
  auto* r = static_cast<Reader*>(png_get_error_ptr(png));
  std::snprintf(r->error, sizeof r->error, "%s", message ? message : "bad png");
  png_longjmp(png, 1);
}

// Warnings are dropped and decoding goes on.
void onWarning(png_structp, png_const_charp) {}

void readBytes(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<Reader*>(png_get_io_ptr(png));
  // Written as remaining < n so the subtraction cannot wrap; png_error goes through onError and
  // does not return.
  if (r->src.size() - r->pos < n) png_error(png, "png cut short");
  std::memcpy(out, r->src.data() + r->pos, n);
  r->pos += n;
}

// Reads the header and sets the conversions; the output's channels (1, 3 or 4).
bool readHeader(Reader& r, png_uint_32& width, png_uint_32& height, int& channels) {
  // A libpng error during the calls below jumps back here and returns false.
  if (setjmp(png_jmpbuf(r.png))) return false;
  png_set_read_fn(r.png, &r, readBytes);
  png_read_info(r.png, r.info);
  width = png_get_image_width(r.png, r.info);
  height = png_get_image_height(r.png, r.info);
  const int colour = png_get_color_type(r.png, r.info);
  const bool transparent = png_get_valid(r.png, r.info, PNG_INFO_tRNS) != 0;
  // Samples of 16 bits keep their top byte, and 1, 2 and 4-bit samples are unpacked to one byte
  // each.
  png_set_strip_16(r.png);
  png_set_packing(r.png);
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(r.png);
  // Opaque grey stays one channel; grey with alpha or a tRNS entry is widened to RGB so it comes
  // out as RGBA like the rest.
  if (colour == PNG_COLOR_TYPE_GRAY && !transparent) {
    png_set_expand_gray_1_2_4_to_8(r.png);
    channels = 1;
  } else if ((colour & PNG_COLOR_MASK_ALPHA) != 0 || transparent) {
    if (transparent) png_set_tRNS_to_alpha(r.png);
    if ((colour & PNG_COLOR_MASK_COLOR) == 0) {
      png_set_expand_gray_1_2_4_to_8(r.png);
      png_set_gray_to_rgb(r.png);
    }
    channels = 4;
  } else {
    channels = 3;
  }
  // Lets png_read_image de-interlace Adam7 images itself.
  png_set_interlace_handling(r.png);
  png_read_update_info(r.png, r.info);
  // The conversions must give exactly the channel count chosen above at 8 bits; anything else is
  // reported as an unsupported format.
  return png_get_channels(r.png, r.info) == channels && png_get_bit_depth(r.png, r.info) == 8;
}

bool readPixels(Reader& r, png_bytepp rows) {
  if (setjmp(png_jmpbuf(r.png))) return false;
  png_read_image(r.png, rows);
  png_read_end(r.png, nullptr);
  return true;
}

// Owns the read and info structs stored in the Reader and frees them in decodeShot's frame, which
// no longjmp crosses; ok() is false if either allocation failed.
class ReadStruct {
 public:
  explicit ReadStruct(Reader& r) : r_(r) {
    r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, onError, onWarning);
    if (r.png) r.info = png_create_info_struct(r.png);
  }
  ~ReadStruct() {
    if (r_.png) png_destroy_read_struct(&r_.png, r_.info ? &r_.info : nullptr, nullptr);
  }
  ReadStruct(const ReadStruct&) = delete;
  ReadStruct& operator=(const ReadStruct&) = delete;
  bool ok() const { return r_.png && r_.info; }

 private:
  Reader& r_;
};

std::uint8_t overWhite(int c, int a) {
  // Straight alpha over white with rounding: c 0 and a 128 give (0 + 255 × 127 + 127) / 255 = 127.
  if (a == 255) return static_cast<std::uint8_t>(c);
  return static_cast<std::uint8_t>((c * a + 255 * (255 - a) + 127) / 255);
}

// 64 Mi pixels, e.g. 8192 × 8192.
constexpr std::uint64_t kMaxPixels = std::uint64_t{64} * 1024 * 1024;
constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";

// The header chunk (IHDR) right after the signature declares a width or height of 0.
bool zeroSized(std::string_view png) {
  // Needs the signature, a 4-byte chunk length, "IHDR" at 12, then the big-endian width at 16 and
  // height at 20; anything shorter or different is left to libpng.
  if (png.size() < 24 || !png.starts_with(kSignature) || png.substr(12, 4) != "IHDR") return false;
  const auto zero = [&](std::size_t at) {
    return png.substr(at, 4) == std::string_view("\0\0\0\0", 4);
  };
  return zero(16) || zero(20);
}

}  // namespace

std::size_t Image::bytesPerPixel() const {
  switch (format) {
    case Format::kGrey:
      return 1;
    case Format::kRGB:
      return 3;
    case Format::kRGBA:
    case Format::kRGBAPremul:
      return 4;
  }
  // Reached only for a value outside the enum.
  return 4;
}

Result<Image> decodeShot(std::string_view png) {
  // libpng refuses a zero-sized header with an error of its own; this one says what it is.
  if (zeroSized(png)) return fail(kEmptyImage);
  Reader r;
  r.src = png;
  ReadStruct guard(r);
  if (!guard.ok()) return fail("png: out of memory");
  png_uint_32 width = 0, height = 0;
  int channels = 0;
  if (!readHeader(r, width, height, channels)) {
    return fail(std::string("png: ") + (r.error[0] ? r.error : "unsupported format"));
  }
  if (width == 0 || height == 0) return fail(kEmptyImage);
  // A few bytes of header can declare any size; no screen comes near this one.
  if (std::uint64_t{width} * height > kMaxPixels) return fail("png: image too large");
  Image img;
  img.width = static_cast<int>(width);
  img.height = static_cast<int>(height);
  img.format = channels == 1 ? Format::kGrey : channels == 3 ? Format::kRGB : Format::kRGBA;
  // Rows are packed at stride, which matches the 8-bit channel count readHeader settled on.
  img.pix.resize(img.stride() * height);
  // libpng writes each row through these pointers straight into pix.
  std::vector<png_bytep> rows(height);
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = img.pix.data() + img.stride() * y;
  if (!readPixels(r, rows.data())) return fail(std::string("png: ") + r.error);
  return img;
}

void readRow(const Image& image, int row, std::span<std::uint8_t> out) {
  // row must lie in [0, height) and out hold 3 × width bytes; neither is checked.
  const std::uint8_t* p = image.pix.data() + image.stride() * static_cast<std::size_t>(row);
  std::uint8_t* o = out.data();
  const int w = image.width;
  switch (image.format) {
    case Format::kGrey:
      // Grey is copied into all three channels.
      for (int i = 0; i < w; ++i, o += 3) o[0] = o[1] = o[2] = p[i];
      return;
    case Format::kRGB:
      std::memcpy(o, p, static_cast<std::size_t>(w) * 3);
      return;
    case Format::kRGBA:
      for (int i = 0; i < w; ++i, p += 4, o += 3) {
        o[0] = overWhite(p[0], p[3]);
        o[1] = overWhite(p[1], p[3]);
        o[2] = overWhite(p[2], p[3]);
      }
      return;
    case Format::kRGBAPremul:
      for (int i = 0; i < w; ++i, p += 4, o += 3) {
        // A well-formed premultiplied channel never exceeds alpha; a broken one stays white.
        for (int c = 0; c < 3; ++c)
          o[c] = static_cast<std::uint8_t>(std::min(255, p[c] + 255 - p[3]));
      }
      return;
  }
}

std::vector<std::uint8_t> readRow(const Image& image, int row) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(image.width) * 3);
  readRow(image, row, out);
  return out;
}

}  // namespace qb::shot
