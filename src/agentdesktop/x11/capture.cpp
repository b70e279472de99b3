// Screenshots: the root window read in strips with GetImage and encoded as it arrives, so
// memory stays near one strip plus the PNG however large the screen is.
#include <xcb/xcb.h>

#include <algorithm>
#include <bit>
#include <vector>

#include "agentdesktop/x11/connection.hpp"
#include "agentdesktop/x11/display.hpp"
#include "agentdesktop/x11/png.hpp"

namespace qb::agentdesktop::x11 {

namespace {

// Bytes of pixels asked for in one GetImage request.
constexpr std::size_t kStripBytes = std::size_t{4} << 20;

// Turns a visual's colour mask into an 8-bit channel: shift is the mask's lowest set bit and bits
// is its width. For mask 0x00FF0000, shift is 16 and bits is 8, so pixel 0x00AB1234 gives 0xAB.
// Wider channels keep their top 8 bits and narrower ones are scaled, so a 5-bit value of 16 gives
// 16*255/31 = 131.
struct Channel {
  std::uint32_t mask = 0;
  int shift = 0;
  int bits = 0;

  explicit Channel(std::uint32_t m)
      : mask(m), shift(m == 0 ? 0 : std::countr_zero(m)), bits(std::popcount(m)) {}
  std::uint8_t of(std::uint32_t pixel) const {
    const std::uint32_t v = (pixel & mask) >> shift;
    if (bits >= 8) return static_cast<std::uint8_t>(v >> (bits - 8));
    return static_cast<std::uint8_t>((v * 255U) / ((1U << bits) - 1U));
  }
};

// Searches every allowed depth for the visual whose id is the root's; it returns null when none
// matches, which capture rejects.
const xcb_visualtype_t* rootVisual(const xcb_screen_t* screen) {
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem > 0; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == screen->root_visual) return v.data;
    }
  }
  return nullptr;
}

// Bits per pixel of the pixmap format for that depth, or 0 when no format lists it; capture
// accepts only 32.
int bitsPerPixel(const xcb_setup_t* setup, std::uint8_t depth) {
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f)) {
    if (f.data->depth == depth) return f.data->bits_per_pixel;
  }
  return 0;
}

// Intersects the area with the screen and counts a negative size as zero. On 1920x1080, {-10, 5,
// 100, 50} becomes {0, 5, 90, 50}. An area with nothing on screen gives no value.
std::optional<Bounds> clip(const Bounds& area, int width, int height) {
  const int x0 = std::max(area.x, 0);
  const int y0 = std::max(area.y, 0);
  const int x1 = std::min(area.x + std::max(area.width, 0), width);
  const int y1 = std::min(area.y + std::max(area.height, 0), height);
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  return Bounds{x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

std::expected<Image, Failure> Display::capture(std::optional<Bounds> area) {
  Impl& d = *impl_;
  d.dropEvents();
  // The setup's screen size goes stale when the screen is resized; the root's geometry does not.
  const Reply<xcb_get_geometry_reply_t> rootGeometry(
      xcb_get_geometry_reply(d.conn, xcb_get_geometry(d.conn, d.root), nullptr));
  if (!rootGeometry) return std::unexpected(Impl::lost());
  const Bounds screen{0, 0, rootGeometry->width, rootGeometry->height};
  const auto box = clip(area.value_or(screen), screen.width, screen.height);
  if (!box) {
    return std::unexpected(fail(kInvalidArgs, "that area lies outside the screen (" +
                                                  std::to_string(screen.width) + "x" +
                                                  std::to_string(screen.height) + ")"));
  }

  const xcb_setup_t* setup = xcb_get_setup(d.conn);
  const xcb_visualtype_t* visual = rootVisual(d.screen);
  const int bpp = bitsPerPixel(setup, d.screen->root_depth);
  // Only 32-bit true-colour pixels are decoded below, which covers depth 24 stored in 32 bits.
  if (visual == nullptr || bpp != 32 || visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR) {
    return std::unexpected(
        unsupported("screenshots need a true-colour screen of 24 or 32 bits; "
                    "this one has " +
                    std::to_string(d.screen->root_depth) + " bits"));
  }
  const Channel red(visual->red_mask);
  const Channel green(visual->green_mask);
  const Channel blue(visual->blue_mask);
  // Pixels are laid out in the server's image byte order, not this machine's.
  const bool lsbFirst = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;

  const auto width = static_cast<std::size_t>(box->width);
  // Rows per strip keep a request near 4 MiB. At width 1920 that is 4194304 / 7680 = 546 rows, so
  // a 1080-row capture takes strips of 546 and 534. A very wide area still gets one row.
  const int stripRows = static_cast<int>(std::max<std::size_t>(1, kStripBytes / (width * 4)));
  auto ask = [&](int y) {
    const int rows = std::min(stripRows, box->y + box->height - y);
    return xcb_get_image(d.conn, XCB_IMAGE_FORMAT_Z_PIXMAP, d.root,
                         static_cast<std::int16_t>(box->x), static_cast<std::int16_t>(y),
                         static_cast<std::uint16_t>(box->width), static_cast<std::uint16_t>(rows),
                         ~0U);
  };

  PngWriter png(box->width, box->height);
  std::vector<std::uint8_t> rgb(width * 3);
  // The next strip is asked for before this one is converted, so the server works meanwhile.
  xcb_get_image_cookie_t cookie = ask(box->y);
  for (int y = box->y; y < box->y + box->height;) {
    const int rows = std::min(stripRows, box->y + box->height - y);
    const Reply<xcb_get_image_reply_t> strip(xcb_get_image_reply(d.conn, cookie, nullptr));
    if (!strip) {
      if (d.broken()) return std::unexpected(Impl::lost());
      return std::unexpected(fail(kActionFailed, "the screen could not be read"));
    }
    const std::uint8_t* data = xcb_get_image_data(strip.get());
    // Stride is the reply's bytes per row, which may include scanline padding, so rows are stepped
    // by it rather than by width * 4.
    const auto stride = static_cast<std::size_t>(xcb_get_image_data_length(strip.get())) /
                        static_cast<std::size_t>(rows);
    if (stride < width * 4) return std::unexpected(fail(kInternal, "a short screen image"));
    // Sent after this reply is in hand but before it is converted, and only while rows remain, so
    // one request is outstanding at a time.
    if (y + rows < box->y + box->height) cookie = ask(y + rows);
    for (int r = 0; r < rows; ++r) {
      const std::uint8_t* src = data + static_cast<std::size_t>(r) * stride;
      std::uint8_t* dst = rgb.data();
      for (std::size_t x = 0; x < width; ++x, src += 4, dst += 3) {
        // Assembled in the server's byte order so that the channel masks apply as the visual
        // defines them.
        const std::uint32_t pixel =
            lsbFirst ? (std::uint32_t{src[0]} | std::uint32_t{src[1]} << 8 |
                        std::uint32_t{src[2]} << 16 | std::uint32_t{src[3]} << 24)
                     : (std::uint32_t{src[3]} | std::uint32_t{src[2]} << 8 |
                        std::uint32_t{src[1]} << 16 | std::uint32_t{src[0]} << 24);
        dst[0] = red.of(pixel);
        dst[1] = green.of(pixel);
        dst[2] = blue.of(pixel);
      }
      png.addRow(rgb.data());
    }
    y += rows;
  }
  // Encoding errors are reported by finish, and their text goes into the failure.
  auto bytes = png.finish();
  if (!bytes)
    return std::unexpected(
        fail(kInternal, "the screenshot could not be encoded: " + bytes.error()));
  return Image{"image/png", std::move(*bytes)};
}

}  // namespace qb::agentdesktop::x11
