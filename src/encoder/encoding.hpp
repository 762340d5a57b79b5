// Private to the library: an encoder as a database holds it, and the one
// path by which its output reaches the database (checked, then projected).
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zel/encoder.hpp"
#include "zel/result.hpp"
#include "zel/projection.hpp"

namespace zel::detail {

// Checks a batch against the encoder contract (see zel/encoder.hpp):
// `inputs` vectors of `dimension` finite values. `kind` is "Text" or "Image".
Result<void> check_encoded(std::string_view kind, const std::vector<Vector>& vectors, std::size_t inputs,
                           std::uint32_t dimension);

// An attached encoder with, when its dimension differs from the database's,
// the projection to the database's dimension. Immutable once built, so
// readers share it without a lock.
template <class Encoder>
struct Attached {
  std::shared_ptr<Encoder> encoder;
  std::uint32_t dimension = 0;  // read once when attached
  std::optional<ProjectionMatrix> projection;
};

using AttachedText = Attached<TextEncoder>;
using AttachedImage = Attached<ImageEncoder>;

inline constexpr std::string_view kind_of(const AttachedText*) { return "Text"; }
inline constexpr std::string_view kind_of(const AttachedImage*) { return "Image"; }

// Encodes `inputs` and returns one vector of the database's dimension per
// input, or the first error: the encoder's own, or a failed check.
template <class Encoder, class Input>
Result<std::vector<Vector>> encode_checked(const Attached<Encoder>& attached, std::span<const Input> inputs) {
  ZEL_ASSIGN_OR_RETURN(std::vector<Vector> vectors, attached.encoder->encode(inputs));
  ZEL_TRY(check_encoded(kind_of(&attached), vectors, inputs.size(), attached.dimension));
  if (attached.projection) {
    for (Vector& v : vectors) v = attached.projection->project(v);
  }
  return vectors;
}

}  // namespace zel::detail
