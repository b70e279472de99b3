// Separable resampling: each destination pixel is a weighted sum of source pixels, first along
// rows, then along columns.

#include <algorithm>
#include <cmath>
#include <map>

#include "shot/shot.hpp"

namespace qb::shot {

// Stores every destination pixel's taps in one flat array, with start holding count + 1 offsets
// into it.
AxisTaps axisTaps(int count, int sourceSize, double offset, double span) {
  AxisTaps t;
  t.start.reserve(static_cast<std::size_t>(count) + 1);
  t.start.push_back(0);
  const double scale = span / count;
  // Taps that an offset or span puts outside the source are pinned to its first or last pixel.
  const auto clampIndex = [&](double j) {
    return static_cast<int>(std::clamp(j, 0.0, static_cast<double>(sourceSize - 1)));
  };
  for (int i = 0; i < count; ++i) {
    // At scale ≤ 1 the pixel under the destination pixel's centre gets weight 1: scale 0.5, i 3
    // gives floor(1.75) = 1.
    if (scale <= 1) {
      t.taps.push_back({clampIndex(std::floor((i + 0.5) * scale + offset)), 1.0F});
    } else {
      // Shrinking weighs each source pixel by its overlap with [from, to), divided by scale so
      // weights sum to 1: scale 1.5, i 1 gives pixel 1 at 0.5/1.5 and pixel 2 at 1/1.5.
      const double from = i * scale + offset;
      const double to = (i + 1) * scale + offset;
      for (double j = std::floor(from); j < to; ++j) {
        const double overlap = std::min(to, j + 1) - std::max(from, j);
        if (overlap > 0) t.taps.push_back({clampIndex(j), static_cast<float>(overlap / scale)});
      }
    }
    t.start.push_back(t.taps.size());
  }
  return t;
}

Image resizeRGB(const Image& image, int width, int height, double x, double y, double spanWidth,
                double spanHeight) {
  const AxisTaps across = axisTaps(width, image.width, x, spanWidth);
  const AxisTaps down = axisTaps(height, image.height, y, spanHeight);
  const std::size_t rowFloats = static_cast<std::size_t>(width) * 3;

  // Source rows resampled across, kept while a destination row still needs them. The rows a
  // destination row uses never go back up, so this holds a few rows at a time.
  std::map<int, std::vector<float>> acrossRows;
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(image.width) * 3);
  // Resamples a source row horizontally on its first request and caches it for the next
  // destination rows that tap it.
  const auto acrossRow = [&](int row) -> const std::vector<float>& {
    auto [it, fresh] = acrossRows.try_emplace(row);
    if (!fresh) return it->second;
    readRow(image, row, rgb);
    it->second.assign(rowFloats, 0.0F);
    float* out = it->second.data();
    for (int c = 0; c < width; ++c, out += 3) {
      float r = 0, g = 0, b = 0;
      for (const Tap& tap : across.of(c)) {
        const std::uint8_t* p = rgb.data() + static_cast<std::size_t>(tap.index) * 3;
        r += static_cast<float>(p[0]) * tap.weight;
        g += static_cast<float>(p[1]) * tap.weight;
        b += static_cast<float>(p[2]) * tap.weight;
      }
      out[0] = r;
      out[1] = g;
      out[2] = b;
    }
    return it->second;
  };

  Image out;
  out.width = width;
  out.height = height;
  out.format = Format::kRGBA;
  // Filled with 255 so the alpha byte, never written below, leaves the result opaque.
  out.pix.assign(out.stride() * static_cast<std::size_t>(height), 255);
  std::vector<float> sum(rowFloats);
  for (int i = 0; i < height; ++i) {
    std::fill(sum.begin(), sum.end(), 0.0F);
    int lowest = image.height;
    for (const Tap& tap : down.of(i)) {
      lowest = std::min(lowest, tap.index);
      const std::vector<float>& src = acrossRow(tap.index);
      for (std::size_t k = 0; k < rowFloats; ++k) sum[k] += src[k] * tap.weight;
    }
    // Drops cached rows below the lowest one this destination row used.
    acrossRows.erase(acrossRows.begin(), acrossRows.lower_bound(lowest));
    std::uint8_t* o = out.pix.data() + out.stride() * static_cast<std::size_t>(i);
    for (std::size_t k = 0; k < rowFloats; ++k) {
      // +0.5 rounds on the truncating cast; the clamp keeps float error from wrapping past 255.
      const float v = std::clamp(sum[k] + 0.5F, 0.0F, 255.0F);
      // Float k of the RGB triples goes to byte (k / 3) × 4 + k % 3, skipping alpha: k 4 lands on
      // byte 5.
      o[(k / 3) * 4 + k % 3] = static_cast<std::uint8_t>(v);
    }
  }
  return out;
}

}  // namespace qb::shot
