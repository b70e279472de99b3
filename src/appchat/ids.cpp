/*
 * Makes a random id: 16 random bytes packed six bits at a time into the URL-safe Base64 alphabet,
 * with no padding.
 */
#include "appchat/ids.hpp"

#include <array>
#include <cstdint>

#include "base/random.hpp"

namespace qb::appchat {

std::string newID() {
  std::array<std::uint8_t, 16> raw{};
  base::randomBytes(raw);
  static constexpr char kAlpha[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve(22);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : raw) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlpha[(acc >> bits) & 63]);
    }
  }
  // 128 bits give 21 full characters with 2 bits left over, which are shifted up and zero-filled
  // into the 22nd; the upper bits of acc that overflow are masked off by the & 63.
  if (bits > 0) out.push_back(kAlpha[(acc << (6 - bits)) & 63]);
  return out;
}

}  // namespace qb::appchat
