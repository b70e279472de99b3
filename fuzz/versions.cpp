// Version comparison, on the versions the service and the engines name. The input is two
// texts split at the first NUL.
//
// Besides the order's laws, the work must grow linearly: the characters looked at for the two
// texts each repeated k times may be at most about k times those looked at for the texts
// themselves (a quadratic comparison looks at k squared times as many).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "apply/versions.hpp"
#include "check.hpp"

namespace {

constexpr int kRepeat = 4;

std::string repeated(std::string_view v) {
  std::string out(v);
  for (int i = 1; i < kRepeat; ++i) out.append(".").append(v);
  return out;
}

std::uint64_t work(std::string_view a, std::string_view b, int& result) {
  const std::uint64_t before = qb::apply::detail::charsLookedAt();
  result = qb::apply::CompareVersions(a, b);
  return qb::apply::detail::charsLookedAt() - before;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qb::apply::CompareVersions;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto cut = in.find('\0');
  const std::string_view a = in.substr(0, cut);
  const std::string_view b = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);

  int r = 0;
  const std::uint64_t once = work(a, b, r);
  FUZZ_CHECK(r == -1 || r == 0 || r == 1);
  FUZZ_CHECK(CompareVersions(b, a) == -r);
  FUZZ_CHECK(CompareVersions(a, a) == 0);
  // A missing part counts as 0 (for texts short enough to be versions at all).
  if (a.size() < 64) FUZZ_CHECK(CompareVersions(std::string(a) + ".0", a) == 0);

  int rk = 0;
  const std::uint64_t many = work(repeated(a), repeated(b), rk);
  FUZZ_CHECK(many <= 2 * kRepeat * (once + 4));
  return 0;
}
