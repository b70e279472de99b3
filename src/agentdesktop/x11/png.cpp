#include "agentdesktop/x11/png.hpp"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>

namespace qb::agentdesktop::x11 {

// libpng reports errors by longjmp. Every call into it goes through a small function whose
// frame holds nothing with a destructor, so the jump never skips one.
struct PngWriter::Impl {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::string out;
  std::string error;
  int width = 0;
  int height = 0;
  int rows = 0;
  bool failed = false;
  bool finished = false;

  static void onWrite(png_structp png, png_bytep data, png_size_t size) {
    auto* self = static_cast<Impl*>(png_get_io_ptr(png));
    self->out.append(reinterpret_cast<const char*>(data), size);
  }
  static void onFlush(png_structp /*png*/) {}
  static void onError(png_structp png, png_const_charp message) {
    auto* self = static_cast<Impl*>(png_get_error_ptr(png));
    if (self->error.empty()) self->error = message;
    png_longjmp(png, 1);
  }
  static void onWarning(png_structp /*png*/, png_const_charp /*message*/) {}
};

namespace {

bool writeHeader(png_structp png, png_infop info, int width, int height) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // Screens are mostly flat areas and repeated runs: the "sub" filter with run-length
  // matching at the fastest level keeps them small at a fraction of the default cost.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_compression_level(png, 1);
  png_set_compression_strategy(png, Z_RLE);
  png_write_info(png, info);
  return true;
}

bool writeRow(png_structp png, const std::uint8_t* row) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_row(png, row);
  return true;
}

bool writeEnd(png_structp png) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

std::pair<int, int> pngSize(std::string_view png) {
  static constexpr std::string_view kHead{"\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16};
  if (png.size() < 24 || !png.starts_with(kHead)) return {0, 0};
  auto word = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(png[at + i]);
    return static_cast<int>(std::min<std::uint32_t>(v, 0x7fffffff));
  };
  return {word(16), word(20)};
}

PngWriter::PngWriter(int width, int height) : impl_(std::make_unique<Impl>()) {
  impl_->width = width;
  impl_->height = height;
  if (width <= 0 || height <= 0) {
    impl_->failed = true;
    impl_->error = "an empty image";
    return;
  }
  impl_->png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, impl_.get(), &Impl::onError, &Impl::onWarning);
  if (impl_->png != nullptr) impl_->info = png_create_info_struct(impl_->png);
  if (impl_->info == nullptr) {
    impl_->failed = true;
    impl_->error = "out of memory";
    return;
  }
  png_set_write_fn(impl_->png, impl_.get(), &Impl::onWrite, &Impl::onFlush);
  impl_->out.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) / 4);
  impl_->failed = !writeHeader(impl_->png, impl_->info, width, height);
}

PngWriter::~PngWriter() {
  if (impl_->png != nullptr) png_destroy_write_struct(&impl_->png, &impl_->info);
}

bool PngWriter::addRow(const std::uint8_t* rgb) {
  if (impl_->failed || impl_->finished) return false;
  if (impl_->rows >= impl_->height) {
    impl_->failed = true;
    impl_->error = "more rows than the image has";
    return false;
  }
  if (!writeRow(impl_->png, rgb)) {
    impl_->failed = true;
    return false;
  }
  ++impl_->rows;
  return true;
}

std::expected<std::string, std::string> PngWriter::finish() {
  if (!impl_->failed && impl_->rows != impl_->height) {
    impl_->failed = true;
    impl_->error = "the image is missing rows";
  }
  if (!impl_->failed && !impl_->finished) impl_->failed = !writeEnd(impl_->png);
  impl_->finished = true;
  if (impl_->failed)
    return std::unexpected(impl_->error.empty() ? "PNG encoding failed" : impl_->error);
  return std::move(impl_->out);
}

}  // namespace qb::agentdesktop::x11
