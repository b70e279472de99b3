// One screenshot relayed to the space pane: PNG decoding, then the view and the card as JPEG
// data URLs, at a common and a high-density screen size. The picture looks like a desktop: flat
// panels and window chrome, a gradient wallpaper, and lines of small glyph-like marks that make
// JPEG work as real text does.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "shot/png_writer.hpp"
#include "shot/shot.hpp"

namespace {

std::string desktopPng(int w, int h) {
  std::vector<std::uint8_t> pix(static_cast<std::size_t>(w) * h * 3);
  const auto put = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::uint8_t* p = pix.data() + (static_cast<std::size_t>(y) * w + x) * 3;
    p[0] = r;
    p[1] = g;
    p[2] = b;
  };
  for (int y = 0; y < h; ++y) {  // wallpaper
    for (int x = 0; x < w; ++x) {
      put(x, y, static_cast<std::uint8_t>(40 + 60 * y / h),
          static_cast<std::uint8_t>(70 + 50 * x / w), 140);
    }
  }
  std::mt19937 gen(11);
  const int unit = w / 64;  // scales with the screen's density
  // Windows: title bar, white body, text lines.
  for (int win = 0; win < 4; ++win) {
    const int x0 = (win * w) / 6 + unit, y0 = (win * h) / 8 + unit * 2;
    const int x1 = std::min(w - 1, x0 + w / 2), y1 = std::min(h - 1, y0 + h / 2);
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        const bool bar = y < y0 + unit * 2;
        put(x, y, bar ? 225 : 252, bar ? 225 : 252, bar ? 230 : 252);
      }
    }
    for (int line = y0 + unit * 3; line + unit < y1; line += unit + unit / 2) {
      for (int x = x0 + unit; x < x1 - unit; ++x) {
        for (int y = line; y < line + unit; ++y) {
          if (gen() % 3 == 0) put(x, y, 30, 30, 35);
        }
      }
    }
  }
  for (int y = h - unit * 3; y < h; ++y) {  // panel
    for (int x = 0; x < w; ++x) put(x, y, 28, 28, 32);
  }
  return qb::test::rgbPng(w, h, std::move(pix));
}

const std::string& screen(int w) {
  static const std::string k1280 = desktopPng(1280, 800);
  static const std::string k2560 = desktopPng(2560, 1600);
  return w == 1280 ? k1280 : k2560;
}

void bmDecode(benchmark::State& state) {
  const std::string& png = screen(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto img = qb::shot::decodeShot(png);
    benchmark::DoNotOptimize(img);
  }
  state.counters["png_bytes"] = static_cast<double>(png.size());
}

void bmView(benchmark::State& state) {
  const std::string& png = screen(static_cast<int>(state.range(0)));
  std::size_t size = 0;
  for (auto _ : state) {
    auto url = qb::shot::viewJPEG(png);
    if (!url) state.SkipWithError(url.error().text().c_str());
    size = url ? url->size() : 0;
  }
  state.counters["url_bytes"] = static_cast<double>(size);
}

void bmCard(benchmark::State& state) {
  const std::string& png = screen(static_cast<int>(state.range(0)));
  std::size_t size = 0;
  for (auto _ : state) {
    auto url = qb::shot::cardJPEG(png);
    if (!url) state.SkipWithError(url.error().text().c_str());
    size = url ? url->size() : 0;
  }
  state.counters["url_bytes"] = static_cast<double>(size);
}

// What the pane asks of one frame: the view and the card.
void bmRelayFrame(benchmark::State& state) {
  const std::string& png = screen(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto view = qb::shot::viewJPEG(png);
    auto card = qb::shot::cardJPEG(png);
    if (!view || !card) state.SkipWithError("shrinking failed");
    benchmark::DoNotOptimize(view);
    benchmark::DoNotOptimize(card);
  }
}

}  // namespace

BENCHMARK(bmDecode)->Arg(1280)->Arg(2560)->Unit(benchmark::kMillisecond);
BENCHMARK(bmView)->Arg(1280)->Arg(2560)->Unit(benchmark::kMillisecond);
BENCHMARK(bmCard)->Arg(1280)->Arg(2560)->Unit(benchmark::kMillisecond);
BENCHMARK(bmRelayFrame)->Arg(1280)->Arg(2560)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
