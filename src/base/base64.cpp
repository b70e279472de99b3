/*
 * Encodes bytes as padded Base64 and decodes them back, with both directions driven by one
 * alphabet. A 256-entry reverse table is built at compile time from that alphabet. Encoding packs
 * each three bytes into a 24-bit value and emits four sextets. Decoding accumulates sextets,
 * flushes three bytes per four, and treats '=' as the close of a final short quantum.
 */
#include "base/base64.hpp"

#include <array>
#include <cstdint>

namespace qb::base {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Reverse lookup from character to sextet value, where -1 marks every character outside the
// alphabet.
constexpr std::array<std::int8_t, 256> kValues = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}();

}  // namespace

std::string encodeBase64(std::string_view bytes) {
  std::string out;
  // The output is ceil(n/3)*4 characters, so 4 input bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto b = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One leftover byte gives two characters plus "==", and two give three plus "=". For example
    // "M" (0x4D) gives v=0x4D0000, sextets 19 and 16, so the result is "TQ==".
    const std::uint32_t v = b(i) << 16 | (rest == 2 ? b(i + 1) << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> decodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int have = 0;  // sextets in acc
  int pad = 0;   // '=' seen
  for (const char ch : text) {
    if (ch == '\r' || ch == '\n') continue;
    if (ch == '=') {
      // Padding only closes a quantum of two or three sextets.
      if (have < 2 || have + pad >= 4) return std::nullopt;
      ++pad;
      if (have + pad == 4) {
        // Two sextets hold 12 bits with the byte in the top 8, so acc>>4; three hold 18 bits,
        // giving acc>>10 and the next 8 bits.
        if (have == 2) out += static_cast<char>(acc >> 4);
        if (have == 3) {
          out += static_cast<char>(acc >> 10);
          out += static_cast<char>((acc >> 2) & 0xFF);
        }
        have = 0;
        acc = 0;
        pad = -4;  // nothing may follow a padded quantum
      }
      continue;
    }
    const std::int8_t v = kValues[static_cast<unsigned char>(ch)];
    // A nonzero pad means '=' was already seen, so any later alphabet character is rejected.
    if (v < 0 || pad != 0) return std::nullopt;
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    if (++have == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>((acc >> 8) & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
      have = 0;
    }
  }
  // Leftover sextets mean the length is not a multiple of four, and pad>0 means an unfinished
  // padded quantum such as "TQ=". The -4 left by a closed quantum passes.
  if (have != 0 || pad > 0) return std::nullopt;
  return out;
}

}  // namespace qb::base
