#include "encoder/encoding.hpp"

#include <algorithm>
#include <cmath>

namespace zel::detail {

Result<void> check_encoded(std::string_view kind, const std::vector<Vector>& vectors, std::size_t inputs,
                           std::uint32_t dimension) {
  if (vectors.size() != inputs) {
    return fail(ErrorCode::InvalidData, msg::encoder_returned_count(kind, vectors.size(), inputs));
  }
  for (const Vector& v : vectors) {
    // dim and data.size() agree for a Vector built through its constructors,
    // but an encoder may fill the fields by hand.
    if (v.dim != dimension || v.data.size() != dimension) {
      return fail(ErrorCode::DimensionMismatch, msg::encoder_returned_dimension(kind, v.data.size(), dimension));
    }
    if (!std::all_of(v.data.begin(), v.data.end(), [](float x) { return std::isfinite(x); })) {
      return fail(ErrorCode::InvalidData, msg::encoder_returned_non_finite(kind));
    }
  }
  return {};
}

}  // namespace zel::detail
