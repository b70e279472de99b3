#pragma once
// Settings given as durations, where zero (or less) means "not set".

#include <chrono>
#include <type_traits>

namespace qb::base {

// `value` when it is positive, else `fallback`.
template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> orDefault(
    std::chrono::duration<Rep, Period> value,
    std::type_identity_t<std::chrono::duration<Rep, Period>> fallback) {
  return value > value.zero() ? value : fallback;
}

}  // namespace qb::base
