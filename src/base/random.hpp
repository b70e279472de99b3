#pragma once
// The one source of random bytes: the kernel's cryptographic generator. Tokens, ids, temporary
// names and back-off jitter all draw from here.
//
// A failing source ends the process (after a line on standard error) instead of returning an
// error. The kernel's generator blocks until it is seeded and then cannot run dry, so it fails
// only when the system lacks it altogether; every caller would then hand out guessable or
// colliding ids, and no caller has a better source to fall back on.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace qb::base {

// Fills `out` with random bytes.
void randomBytes(std::span<unsigned char> out);

// `bytes` random bytes as lower-case hexadecimal (2 * bytes characters).
std::string randomHex(std::size_t bytes);

// A uniformly drawn number in [0, n); n must be at least 1.
std::size_t randomIndex(std::size_t n);

// `length` characters, each drawn uniformly from `alphabet` (which must not be empty).
std::string randomText(std::size_t length, std::string_view alphabet);

// A uniformly drawn number in [0, 1) with 53 random bits.
double randomFraction();

}  // namespace qb::base
