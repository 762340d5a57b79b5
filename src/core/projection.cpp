#include "zel/projection.hpp"

#include <cmath>
#include <random>

#include "core/kernels.hpp"

namespace zel {

namespace {

// Standard normal variates by the Marsaglia polar method in single precision;
// the rounding of every step is fixed so that a seed gives the same weights
// on every build.
class PolarNormal {
 public:
  explicit PolarNormal(std::uint64_t seed) : engine_(seed) {}

  float next() {
    if (has_cached_) {
      has_cached_ = false;
      return cached_;
    }
    float x, y, r;
    do {
      x = 2.0f * uniform() - 1.0f;
      y = 2.0f * uniform() - 1.0f;
      r = std::fma(y, y, x * x);
    } while (r > 1.0f || r == 0.0f);
    const float factor = std::sqrt(-2.0f * std::log(r) / r);
    cached_ = x * factor;
    has_cached_ = true;
    return y * factor;
  }

 private:
  // A float in [0, 1) from one 64-bit draw.
  float uniform() {
    const float u = static_cast<float>(engine_()) * 0x1p-64f;
    return u >= 1.0f ? std::nextafter(1.0f, 0.0f) : u;
  }

  std::mt19937_64 engine_;
  float cached_ = 0.0f;
  bool has_cached_ = false;
};

}  // namespace

ProjectionMatrix::ProjectionMatrix(std::uint32_t input_dim, std::uint32_t output_dim)
    : input_dim_(input_dim),
      output_dim_(output_dim),
      data_(static_cast<std::size_t>(input_dim) * output_dim, 0.0f) {
  init_random_orthogonal(42);
}

Result<ProjectionMatrix> ProjectionMatrix::from_weights(std::uint32_t input_dim, std::uint32_t output_dim,
                                                        std::vector<float> weights) {
  if (weights.size() != static_cast<std::size_t>(input_dim) * output_dim) {
    return fail(ErrorCode::InvalidArgument, msg::PROJECTION_WEIGHTS_MISMATCH);
  }
  ProjectionMatrix m(0, 0);
  m.input_dim_ = input_dim;
  m.output_dim_ = output_dim;
  m.data_ = std::move(weights);
  return m;
}

void ProjectionMatrix::init_random_orthogonal(std::uint64_t seed) {
  PolarNormal normal(seed);
  const float deviation = 1.0f / std::sqrt(static_cast<float>(input_dim_));
  for (float& w : data_) w = normal.next() * deviation + 0.0f;
}

void ProjectionMatrix::orthonormalize() {
  // The shorter side holds `count` vectors of `length` components each;
  // element e of vector v sits at v * v_stride + e * e_stride in data_.
  const bool columns = output_dim_ >= input_dim_;
  const std::size_t count = columns ? input_dim_ : output_dim_;
  const std::size_t length = columns ? output_dim_ : input_dim_;
  const std::size_t v_stride = columns ? 1 : input_dim_;
  const std::size_t e_stride = columns ? input_dim_ : 1;
  std::vector<double> basis(count * length);
  for (std::size_t v = 0; v < count; ++v) {
    for (std::size_t e = 0; e < length; ++e) basis[v * length + e] = data_[v * v_stride + e * e_stride];
  }
  // Modified Gram-Schmidt, applied twice: one pass leaves rounding-level
  // correlations, the second removes them.
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t v = 0; v < count; ++v) {
      double* const cur = &basis[v * length];
      for (std::size_t u = 0; u < v; ++u) {
        const double* const prev = &basis[u * length];
        double d = 0.0;
        for (std::size_t e = 0; e < length; ++e) d += cur[e] * prev[e];
        for (std::size_t e = 0; e < length; ++e) cur[e] -= d * prev[e];
      }
      double norm = 0.0;
      for (std::size_t e = 0; e < length; ++e) norm += cur[e] * cur[e];
      norm = std::sqrt(norm);
      // Gaussian draws are independent with probability one; a degenerate
      // vector is left as it is rather than divided by zero.
      if (norm > 0.0) {
        for (std::size_t e = 0; e < length; ++e) cur[e] /= norm;
      }
    }
  }
  for (std::size_t v = 0; v < count; ++v) {
    for (std::size_t e = 0; e < length; ++e) {
      data_[v * v_stride + e * e_stride] = static_cast<float>(basis[v * length + e]);
    }
  }
}

Vector ProjectionMatrix::project(VectorView v) const {
  if (v.dim != input_dim_) return {};
  Vector out(output_dim_);
  for (std::uint32_t j = 0; j < output_dim_; ++j) {
    out.data[j] = kernels::dot(data_.data() + static_cast<std::size_t>(j) * input_dim_, v.data, input_dim_);
  }
  return out;
}

Result<void> ProjectionMatrix::save(std::string_view) const {
  return fail(ErrorCode::NotImplemented, msg::PROJECTION_SAVE_NOT_IMPLEMENTED);
}

Result<ProjectionMatrix> ProjectionMatrix::load(std::string_view) {
  return fail(ErrorCode::NotImplemented, msg::PROJECTION_LOAD_NOT_IMPLEMENTED);
}

}  // namespace zel
