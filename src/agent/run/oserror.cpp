/*
 * Builds errors that carry a system error number and reads that number back. osError tags its
 * error with one of 256 static sentinels indexed by the number. errnoOf recovers the number from
 * the sentinel's position within that array.
 */
#include "agent/run/oserror.hpp"

#include <string.h>

#include <array>
#include <cerrno>
#include <functional>

#include "base/files.hpp"

namespace qb::agent {
namespace {

constexpr int kKinds = 256;

std::string_view describe(int err) {
  const char* d = ::strerrordesc_np(err);
  return d ? std::string_view(d) : std::string_view("unknown error");
}

// One sentinel per error number: the identity of the sentinel is the number.
const std::array<Sentinel, kKinds>& kinds() {
  static const std::array<Sentinel, kKinds> kAll = [] {
    std::array<Sentinel, kKinds> a{};
    for (int i = 0; i < kKinds; ++i) a[i] = Sentinel{describe(i)};
    return a;
  }();
  return kAll;
}

}  // namespace

Error osError(std::string_view op, int err) {
  const std::string text = std::string(op) + ": " + std::string(describe(err));
  // Numbers outside 1..255 keep their text but carry no sentinel, so errnoOf gives 0 for them.
  if (err <= 0 || err >= kKinds) return Error(text);
  return Error(text, kinds()[err]);
}

int errnoOf(const Error& e) {
  if (e.is(base::kNotFound)) return ENOENT;
  const Sentinel* k = e.kind();
  const auto& all = kinds();
  const std::less<const Sentinel*> before;
  // std::less gives a total order even for pointers outside the array, where a plain < between
  // unrelated pointers is unspecified.
  if (!k || before(k, all.data()) || !before(k, all.data() + kKinds)) return 0;
  return static_cast<int>(k - all.data());
}

std::string errnoText(const Error& e) {
  const int err = errnoOf(e);
  return err == 0 ? std::string("other") : std::string(describe(err));
}

}  // namespace qb::agent
