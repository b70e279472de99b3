#pragma once
// Writes test PNGs of any colour type and bit depth, so decoding is checked against files made
// by the same library the screenshots come from.

#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace qb::test {

struct PngSpec {
  int width = 0;
  int height = 0;
  int colourType = PNG_COLOR_TYPE_RGB;
  int bitDepth = 8;
  bool interlaced = false;
  // Rows as written to the file: packed, 16-bit samples big-endian.
  std::vector<std::uint8_t> rows;
  std::vector<png_color> palette;
  std::vector<png_byte> paletteAlpha;  // tRNS for a palette
};

inline void appendBytes(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), n);
}

inline bool writeInto(png_structp png, png_infop info, const PngSpec& s, std::string& out,
                      png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, &out, appendBytes, nullptr);
  png_set_IHDR(png, info, s.width, s.height, s.bitDepth, s.colourType,
               s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!s.palette.empty()) {
    png_set_PLTE(png, info, s.palette.data(), static_cast<int>(s.palette.size()));
  }
  if (!s.paletteAlpha.empty()) {
    png_set_tRNS(png, info, s.paletteAlpha.data(), static_cast<int>(s.paletteAlpha.size()),
                 nullptr);
  }
  png_set_rows(png, info, rows);
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  return true;
}

inline std::string writePng(const PngSpec& s) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<png_bytep> rows(static_cast<std::size_t>(s.height));
  const std::size_t stride = s.rows.size() / static_cast<std::size_t>(s.height);
  for (int y = 0; y < s.height; ++y) {
    rows[y] = const_cast<png_bytep>(s.rows.data()) + stride * static_cast<std::size_t>(y);
  }
  std::string out;
  const bool ok = writeInto(png, info, s, out, rows.data());
  png_destroy_write_struct(&png, &info);
  if (!ok) throw std::runtime_error("png write failed");
  return out;
}

// An 8-bit RGB picture from `rgb` (3 bytes a pixel).
inline std::string rgbPng(int width, int height, std::vector<std::uint8_t> rgb) {
  return writePng({.width = width, .height = height, .rows = std::move(rgb)});
}

}  // namespace qb::test
