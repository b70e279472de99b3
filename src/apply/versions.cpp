#include "apply/versions.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace qb::apply {
namespace {

thread_local std::uint64_t looked = 0;

// Part `index` of a dotted version as a number; 0 when missing or not plain decimal. Parts too
// large for 64 bits saturate rather than wrap, so they still compare as large.
std::uint64_t partAt(std::string_view v, std::size_t index) {
  for (std::size_t i = 0; i < index; ++i) {
    std::size_t dot = v.find('.');
    if (dot == std::string_view::npos) {
      looked += v.size();
      return 0;
    }
    looked += dot + 1;
    v.remove_prefix(dot + 1);
  }
  v = v.substr(0, v.find('.'));
  looked += v.size() + 1;
  if (v.empty()) return 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
  }
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec == std::errc::result_out_of_range) return UINT64_MAX;
  return end == v.data() + v.size() ? n : 0;
}

std::size_t partCount(std::string_view v) {
  std::size_t n = 1;
  for (char c : v) n += c == '.';
  looked += v.size();
  return n;
}

}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  std::size_t parts = std::max(partCount(a), partCount(b));
  for (std::size_t i = 0; i < parts; ++i) {
    std::uint64_t x = partAt(a, i), y = partAt(b, i);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

std::uint64_t detail::charsLookedAt() { return looked; }

}  // namespace qb::apply
