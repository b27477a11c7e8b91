// Saturating arithmetic for counters that must stick at their largest value
// instead of wrapping around (token totals, request counts).
#pragma once

#include <concepts>
#include <limits>

namespace vesk::base {

// a + b, or the largest value of T when the sum does not fit.
template <std::unsigned_integral T>
constexpr T sat_add(T a, T b) noexcept {
  T sum{};
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<T>::max() : sum;
}

}  // namespace vesk::base
