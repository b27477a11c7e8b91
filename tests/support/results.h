// The value or the error a test expects a result (a std::expected, or a std::optional) to
// hold. One that holds the other ends the test there, as an ASSERT would (the test
// framework reports the exception as the test's failure), also in a helper that returns a
// value, where an ASSERT cannot stand; reading what it does not hold is undefined, and has
// ended the whole test program, hiding every later result.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace vesk::test_support {

// `*r`, once `r` holds a value: a reference into `r`, moved from when `r` is an rvalue.
template <class R>
decltype(auto) value_of(R&& r) {
  if (!r) {
    std::string what = "the result holds no value where one was expected";
    if constexpr (requires { r.error().full(); }) what += ": " + r.error().full();
    throw std::runtime_error(what);
  }
  return *std::forward<R>(r);
}

// `r.error()`, once `r` holds an error: a reference into `r`.
template <class R>
decltype(auto) error_of(R&& r) {
  if (r) throw std::runtime_error("the result holds a value where an error was expected");
  return std::forward<R>(r).error();
}

}  // namespace vesk::test_support
