// Private: orderings of floats that stay strict weak orders when a NaN turns
// up (a plain `<` with a NaN breaks the sorts and heaps that rely on it). On
// numbers they are plain `<` and `>`; NaN comes after every number.
#pragma once

#include <cmath>

namespace zel::detail {

[[gnu::always_inline]] inline bool less_nan_last(float a, float b) {
  return a < b || (std::isnan(b) && !std::isnan(a));
}

// Highest first, NaN still last.
[[gnu::always_inline]] inline bool greater_nan_last(float a, float b) {
  return a > b || (std::isnan(b) && !std::isnan(a));
}

}  // namespace zel::detail
