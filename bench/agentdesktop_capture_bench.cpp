// A full-screen screenshot through the engine's X11 display: GetImage, pixel conversion and PNG
// encoding. Run inside a desktop of its own (tests/support/desktop-world) on its 1280x800
// screen. The screen is covered first with a window showing busy, text-like content, since a
// blank screen compresses to nothing and would flatter the encoder.
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "agentdesktop/x11/display.hpp"
#include "agentdesktop/x11/png.hpp"

namespace {

// Lines of small dark "glyphs" on a soft gradient, with a few flat panels: roughly what an
// editor or a web page puts on screen.
std::vector<std::uint32_t> busyScreen(int width, int height) {
  std::vector<std::uint32_t> px(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1664525U + 1013904223U;
    return seed >> 16;
  };
  std::vector<std::uint16_t> glyphs(static_cast<std::size_t>(width / 8 + 1) *
                                    static_cast<std::size_t>(height / 16 + 1));
  for (auto& g : glyphs) g = static_cast<std::uint16_t>(next());
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint32_t c = 0xF0F0F0U - static_cast<std::uint32_t>((y * 32) / height) * 0x010101U;
      if (x < 220) c = 0x2B2F3AU;  // a side panel
      if (y < 40) c = 0x3C4250U;   // a title bar
      const int row = y % 16;
      if (row >= 3 && row < 13 && (y / 16) % 5 != 4) {  // text lines, a blank each 5
        const auto g =
            glyphs[static_cast<std::size_t>(y / 16) * static_cast<std::size_t>(width / 8 + 1) +
                   static_cast<std::size_t>(x / 8)];
        const int bit = (row - 3) % 4 * 4 + (x % 8) / 2;
        if ((g >> bit) & 1U && (g & 0x7U) != 0) c = x < 220 ? 0xD8DEE9U : 0x20242CU;
      }
      px[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
         static_cast<std::size_t>(x)] = c;
    }
  }
  return px;
}

// Covers the screen with the busy picture; the window lives as long as the connection.
xcb_connection_t* coverScreen() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c) != 0) return nullptr;
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const int w = s->width_in_pixels;
  const int h = s->height_in_pixels;
  const xcb_window_t win = xcb_generate_id(c);
  const std::uint32_t values[] = {1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, s->root, 0, 0, static_cast<std::uint16_t>(w),
                    static_cast<std::uint16_t>(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                    XCB_CW_OVERRIDE_REDIRECT, values);
  const xcb_pixmap_t pix = xcb_generate_id(c);
  xcb_create_pixmap(c, s->root_depth, pix, win, static_cast<std::uint16_t>(w),
                    static_cast<std::uint16_t>(h));
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, pix, 0, nullptr);
  const auto px = busyScreen(w, h);
  constexpr int kRows = 32;
  for (int y = 0; y < h; y += kRows) {
    const int rows = std::min(kRows, h - y);
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pix, gc, static_cast<std::uint16_t>(w),
                  static_cast<std::uint16_t>(rows), 0, static_cast<std::int16_t>(y), 0,
                  s->root_depth, static_cast<std::uint32_t>(w * rows * 4),
                  reinterpret_cast<const std::uint8_t*>(
                      px.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(w)));
  }
  xcb_change_window_attributes(c, win, XCB_CW_BACK_PIXMAP, &pix);
  xcb_map_window(c, win);
  xcb_clear_area(c, 0, win, 0, 0, 0, 0);
  xcb_get_input_focus_reply_t* sync = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
  std::free(sync);
  return c;
}

void bmCaptureFullScreenPng(benchmark::State& state) {
  static xcb_connection_t* cover = coverScreen();
  if (cover == nullptr) {
    state.SkipWithError("no X display; run inside tests/support/desktop-world");
    return;
  }
  auto display = qb::agentdesktop::x11::Display::open();
  if (!display) {
    state.SkipWithError(display.error().message.c_str());
    return;
  }
  std::size_t bytes = 0;
  std::pair<int, int> size;
  for (auto _ : state) {
    auto image = (*display)->capture(std::nullopt);
    if (!image) {
      state.SkipWithError(image.error().message.c_str());
      return;
    }
    bytes = image->bytes.size();
    size = qb::agentdesktop::x11::pngSize(image->bytes);
    benchmark::DoNotOptimize(image->bytes.data());
  }
  state.counters["width"] = size.first;
  state.counters["height"] = size.second;
  state.counters["png_kb"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(bmCaptureFullScreenPng)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
