// Standard Base64 as pictures carry it. The input is tried both as text to decode and as bytes
// to encode.

#include "base/base64.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qb::base::decodeBase64;
  using qb::base::encodeBase64;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const std::string encoded = encodeBase64(in);
  FUZZ_CHECK(encoded.size() == (size + 2) / 3 * 4);
  FUZZ_CHECK(decodeBase64(encoded) == std::string(in));

  const auto decoded = decodeBase64(in);
  if (!decoded) return 0;
  // Accepted text is the encoding of what it decodes to, but for line breaks and the unused
  // low bits of a padded last quantum.
  std::string plain;
  for (char c : in)
    if (c != '\r' && c != '\n') plain += c;
  FUZZ_CHECK(plain.size() % 4 == 0);
  const std::string again = encodeBase64(*decoded);
  FUZZ_CHECK(again.size() == plain.size());
  FUZZ_CHECK(decodeBase64(again) == decoded);
  FUZZ_CHECK(again.substr(0, again.size() < 4 ? 0 : again.size() - 4) ==
             plain.substr(0, plain.size() < 4 ? 0 : plain.size() - 4));
  return 0;
}
