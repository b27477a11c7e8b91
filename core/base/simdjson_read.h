// Reading simdjson DOM values whose type the caller has already checked.
#pragma once

#include <simdjson.h>

namespace vesk::base {

// The element as T; a default T when it is not one (callers check the type first,
// so there is no second error path to handle).
template <class T>
T read_checked(simdjson::dom::element element) {
  T value{};
  if (element.get(value) != simdjson::SUCCESS) return T{};
  return value;
}

}  // namespace vesk::base
