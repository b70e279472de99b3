#pragma once
// PNG encoding of 8-bit RGB rows, written row by row so a large screen never needs a second
// full copy. Tuned for speed over size: a screenshot is taken while a model waits for it.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace qb::agentdesktop::x11 {

// Width and height from a PNG's header; zeros for anything that is not a PNG.
std::pair<int, int> pngSize(std::string_view png);

class PngWriter {
 public:
  PngWriter(int width, int height);
  ~PngWriter();
  PngWriter(const PngWriter&) = delete;
  PngWriter& operator=(const PngWriter&) = delete;

  // One row of width*3 bytes (R, G, B), top to bottom. False once encoding failed.
  bool addRow(const std::uint8_t* rgb);
  // The PNG file, after exactly `height` rows; the reason when encoding failed.
  std::expected<std::string, std::string> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qb::agentdesktop::x11
