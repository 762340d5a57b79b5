// Vectors, distance metrics and the distance kernels.
//
// All values are 32-bit floats; dimensions are 32-bit. No function here fails
// or throws for inputs that do not fit together: each answers with the value
// documented next to it. Every function is safe to call from several threads.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace zel {

// The metric of an index; a smaller distance always means nearer. Any other
// byte value behaves as Cosine.
enum class DistanceMetric : std::uint8_t {
  Cosine = 0,      // 1 - cosine_similarity
  L2 = 1,          // Euclidean distance
  DotProduct = 2,  // -dot_product
  L2Squared = 3,   // squared Euclidean distance
};

// The default vector dimension (of a new database, index or vector store).
inline constexpr std::uint32_t UNIFIED_DIM = 512;

// An owning, contiguous vector; `dim` always equals `data.size()`.
struct Vector {
  std::vector<float> data;
  std::uint32_t dim = 0;

  Vector() = default;
  // `dim` zeros.
  explicit Vector(std::uint32_t dimension) : data(dimension, 0.0f), dim(dimension) {}
  explicit Vector(std::vector<float> values)
      : data(std::move(values)), dim(static_cast<std::uint32_t>(data.size())) {}

  float& operator[](std::size_t i) { return data[i]; }
  float operator[](std::size_t i) const { return data[i]; }
  bool empty() const { return dim == 0; }
};

// A read-only view of `dim` floats; it does not own them and must not outlive
// them.
struct VectorView {
  const float* data = nullptr;
  std::uint32_t dim = 0;

  VectorView() = default;
  VectorView(const float* values, std::uint32_t count) : data(values), dim(count) {}
  VectorView(const Vector& v) : data(v.data.data()), dim(v.dim) {}  // NOLINT: implicit by design
  VectorView(std::span<const float> s)                                // NOLINT
      : data(s.data()), dim(static_cast<std::uint32_t>(s.size())) {}

  float operator[](std::size_t i) const { return data[i]; }
  std::span<const float> span() const { return {data, dim}; }
};

// Largest finite float: the L2 answer for views of different dimensions.
inline constexpr float MISFIT_DISTANCE = 3.4028234663852886e+38f;

// Inner product in the eight-lane summation order; 0 when the dims differ.
float dot_product(VectorView a, VectorView b);
// sqrt(dot_product(v, v)).
float l2_norm(VectorView v);
// Squared Euclidean distance; MISFIT_DISTANCE when the dims differ, 0 when both are 0.
float l2_squared_distance(VectorView a, VectorView b);
// sqrt(l2_squared_distance(a, b)).
float l2_distance(VectorView a, VectorView b);
// p / (|a| |b|), not clamped; 0 when the dims differ or are 0, or a norm is below 1e-9.
float cosine_similarity(VectorView a, VectorView b);
// 1 - cosine_similarity(a, b).
float cosine_distance(VectorView a, VectorView b);
// The distance of `metric` (see DistanceMetric).
float compute_distance(VectorView a, VectorView b, DistanceMetric metric);

// Whether dot_product(v, v) is finite: no NaN or infinite component and a
// squared norm that fits in a float. What every index and the database
// accept as a stored vector or a query (one pass over the components).
bool is_finite_vector(VectorView v);

// Scales `v` to unit length in place (by the reciprocal of its norm); a
// vector whose norm is below 1e-9 is left unchanged.
void normalize(Vector& v);
// A normalised copy of `v`.
Vector normalized(VectorView v);

// Element-wise arithmetic; an empty Vector when the dims differ.
Vector add(VectorView a, VectorView b);
Vector subtract(VectorView a, VectorView b);
Vector multiply(VectorView a, VectorView b);
// factor * v[i]; empty for an empty input.
Vector scale(VectorView v, float factor);
// a[i] + s * b[i], one fused multiply-add per component.
Vector add_scaled(VectorView a, VectorView b, float s);
// Component-wise mean of the vectors whose dim equals the first one's, divided
// by the number of vectors given (skipped ones included). Empty for no input.
Vector mean(std::span<const Vector> vectors);

}  // namespace zel
