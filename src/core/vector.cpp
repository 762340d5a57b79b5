#include "zel/vector.hpp"

#include <cmath>

#include "core/kernels.hpp"

namespace zel {

float dot_product(VectorView a, VectorView b) {
  if (a.dim != b.dim) return 0.0f;
  return kernels::dot(a.data, b.data, a.dim);
}

float l2_norm(VectorView v) { return std::sqrt(kernels::dot(v.data, v.data, v.dim)); }

// NaN and infinity propagate into the sum, and components too large to square
// overflow it, so one check covers all three.
bool is_finite_vector(VectorView v) { return std::isfinite(kernels::dot(v.data, v.data, v.dim)); }

float l2_squared_distance(VectorView a, VectorView b) {
  if (a.dim != b.dim) return MISFIT_DISTANCE;
  return kernels::l2_squared(a.data, b.data, a.dim);
}

float l2_distance(VectorView a, VectorView b) { return std::sqrt(l2_squared_distance(a, b)); }

float cosine_similarity(VectorView a, VectorView b) {
  if (a.dim != b.dim) return 0.0f;
  return kernels::cosine_similarity(a.data, b.data, a.dim);
}

float cosine_distance(VectorView a, VectorView b) { return 1.0f - cosine_similarity(a, b); }

namespace {
// One body per metric, kept out of line so that each call runs a function as
// lean as a single metric's (inlined together they share a heavier prologue).
template <DistanceMetric M>
[[gnu::noinline]] float distance_of(VectorView a, VectorView b) {
  // A misfit pair gets the metric of what the sums above give it:
  // MISFIT_DISTANCE for squared differences, 0 for products and norms.
  if (a.dim != b.dim) [[unlikely]] {
    const float misfit_sum = detail::SUMS_SQUARED_DIFFERENCES<M> ? MISFIT_DISTANCE : 0.0f;
    return kernels::from_sum<M>(misfit_sum, 0.0f, 0.0f);
  }
  return kernels::distance<M>(a.data, b.data, a.dim);
}
}  // namespace

float compute_distance(VectorView a, VectorView b, DistanceMetric metric) {
  return detail::with_metric(metric, [&]<DistanceMetric M> { return distance_of<M>(a, b); });
}

void normalize(Vector& v) {
  const float norm = l2_norm(v);
  if (norm < kernels::NORM_EPSILON) return;
  const float inv = 1.0f / norm;
  for (float& x : v.data) x = inv * x;
}

Vector normalized(VectorView v) {
  Vector out(std::vector<float>(v.data, v.data + v.dim));
  normalize(out);
  return out;
}

namespace {
template <class Op>
Vector elementwise(VectorView a, VectorView b, Op op) {
  if (a.dim != b.dim) return {};
  Vector out(a.dim);
  for (std::uint32_t i = 0; i < a.dim; ++i) out.data[i] = op(a.data[i], b.data[i]);
  return out;
}
}  // namespace

Vector add(VectorView a, VectorView b) { return elementwise(a, b, [](float x, float y) { return x + y; }); }
Vector subtract(VectorView a, VectorView b) { return elementwise(a, b, [](float x, float y) { return x - y; }); }
Vector multiply(VectorView a, VectorView b) { return elementwise(a, b, [](float x, float y) { return x * y; }); }

Vector add_scaled(VectorView a, VectorView b, float s) {
  return elementwise(a, b, [s](float x, float y) { return std::fma(s, y, x); });
}

Vector scale(VectorView v, float factor) {
  Vector out(v.dim);
  for (std::uint32_t i = 0; i < v.dim; ++i) out.data[i] = factor * v.data[i];
  return out;
}

Vector mean(std::span<const Vector> vectors) {
  if (vectors.empty()) return {};
  const std::uint32_t dim = vectors.front().dim;
  if (dim == 0) return {};
  Vector out(dim);
  for (const Vector& v : vectors) {
    if (v.dim != dim) continue;
    for (std::uint32_t i = 0; i < dim; ++i) out.data[i] = out.data[i] + v.data[i];
  }
  const float inv = 1.0f / static_cast<float>(vectors.size());
  for (float& x : out.data) x = x * inv;
  return out;
}

}  // namespace zel
