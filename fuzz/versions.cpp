// Version comparison, on the versions the service and the engines name. The input is two
// texts split at the first NUL.
//
// Besides the order's laws, the work must grow linearly, counted in characters looked at:
// comparing a text with itself reads it to its end, and doing so for the text repeated k times
// may cost about k times as much, not k squared times. Comparing two texts may cost no more
// than reading each of them that way.

#include "versions/versions.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"

namespace {

constexpr int kRepeat = 8;

std::string repeated(std::string_view v) {
  std::string out(v);
  for (int i = 1; i < kRepeat; ++i) out.append(".").append(v);
  return out;
}

std::uint64_t work(std::string_view a, std::string_view b) {
  const std::uint64_t before = qb::versions::detail::charsLookedAt();
  (void)qb::versions::compareVersions(a, b);
  return qb::versions::detail::charsLookedAt() - before;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qb::versions::compareVersions;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto cut = in.find('\0');
  const std::string_view a = in.substr(0, cut);
  const std::string_view b =
      cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);

  const int r = compareVersions(a, b);
  FUZZ_CHECK(r == -1 || r == 0 || r == 1);
  FUZZ_CHECK(compareVersions(b, a) == -r);
  FUZZ_CHECK(compareVersions(a, a) == 0);
  // A missing part counts as 0 (for texts short enough to be versions at all).
  if (a.size() < 64) FUZZ_CHECK(compareVersions(std::string(a) + ".0", a) == 0);

  const std::uint64_t selfA = work(a, a), selfB = work(b, b);
  FUZZ_CHECK(work(a, b) <= selfA + selfB + 8);
  const std::string many = repeated(a);
  FUZZ_CHECK(work(many, many) <= 2 * kRepeat * (selfA + 4));
  return 0;
}
