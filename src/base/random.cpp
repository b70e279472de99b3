#include "base/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/strings.hpp"

namespace qb::base {
namespace {

[[noreturn]] void sourceFailed(int err) {
  std::fprintf(stderr, "quorbel-app: the system's random source failed: %s\n", std::strerror(err));
  std::abort();
}

std::uint64_t random64() {
  unsigned char raw[8];
  randomBytes(raw);
  std::uint64_t v = 0;
  for (unsigned char b : raw) v = (v << 8) | b;
  return v;
}

}  // namespace

void randomBytes(std::span<unsigned char> out) {
  std::size_t got = 0;
  // getrandom comes back short or with EINTR only when a signal lands.
  while (got < out.size()) {
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      sourceFailed(errno);
    }
    got += static_cast<std::size_t>(n);
  }
}

std::string randomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  randomBytes(std::span(reinterpret_cast<unsigned char*>(raw.data()), raw.size()));
  return hexLower(raw);
}

std::size_t randomIndex(std::size_t n) {
  // Draws below `refused` would make the low indexes likelier than the rest (the modulo's
  // incomplete last round), so they are drawn again; fewer than n in 2^64 draws are refused.
  const std::uint64_t span = n;
  const std::uint64_t refused = (std::numeric_limits<std::uint64_t>::max() - span + 1) % span;
  for (;;) {
    const std::uint64_t v = random64();
    if (v >= refused) return static_cast<std::size_t>(v % span);
  }
}

std::string randomText(std::size_t length, std::string_view alphabet) {
  std::string out(length, '\0');
  for (char& c : out) c = alphabet[randomIndex(alphabet.size())];
  return out;
}

double randomFraction() { return static_cast<double>(random64() >> 11) * 0x1.0p-53; }

}  // namespace qb::base
