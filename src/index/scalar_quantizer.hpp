// Private: the per-dimension 8-bit quantizer of a quantized HNSW index and
// the query form its searches use. A value x of dimension d is stored as
// the code round((x - offset[d]) / scale[d]) in [0, 255], clamped.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "core/code_kernels.hpp"

namespace zel::detail {

// The range is fitted on the first FIT_SAMPLE vectors (refitted while they
// arrive) and then kept, so codes written later never move.
inline constexpr std::uint64_t FIT_SAMPLE = 1024;

class ScalarQuantizer {
 public:
  explicit ScalarQuantizer(std::uint32_t dimension)
      : low_(dimension, 0.0f), high_(dimension, 0.0f), scale_(dimension, 0.0f), inverse_(dimension, 0.0f) {}

  std::uint32_t dimension() const { return static_cast<std::uint32_t>(low_.size()); }
  std::uint64_t fitted() const { return fitted_; }
  bool settled() const { return fitted_ >= FIT_SAMPLE; }
  std::span<const float> low() const { return low_; }
  std::span<const float> high() const { return high_; }

  // Widens the range to `v` while the sample is open; true when it moved
  // (every code must then be written again).
  bool fit(const float* v) {
    if (settled()) return false;
    bool moved = false;
    for (std::uint32_t d = 0; d < dimension(); ++d) {
      if (fitted_ == 0 || v[d] < low_[d]) moved |= set(low_[d], v[d]);
      if (fitted_ == 0 || v[d] > high_[d]) moved |= set(high_[d], v[d]);
    }
    ++fitted_;
    if (moved) derive();
    return moved;
  }

  // A range read from a file.
  void restore(std::span<const float> low, std::span<const float> high, std::uint64_t fitted) {
    std::copy(low.begin(), low.end(), low_.begin());
    std::copy(high.begin(), high.end(), high_.begin());
    fitted_ = fitted;
    derive();
  }

  // Writes the codes of `v` to `codes` and returns the squared norm of the
  // vector they stand for.
  float encode(const float* v, std::uint8_t* codes) const {
    float sq = 0.0f;
    for (std::uint32_t d = 0; d < dimension(); ++d) {
      const float c = clamp_code(std::nearbyint((v[d] - low_[d]) * inverse_[d]), 255.0f, 0.0f);
      codes[d] = static_cast<std::uint8_t>(c);
      const float decoded = low_[d] + scale_[d] * c;
      sq += decoded * decoded;
    }
    return sq;
  }

  // The vector `codes` stand for, and its squared norm (what encode returned
  // for them).
  void decode(const std::uint8_t* codes, float* out) const {
    for (std::uint32_t d = 0; d < dimension(); ++d) out[d] = low_[d] + scale_[d] * static_cast<float>(codes[d]);
  }
  float decoded_sq(const std::uint8_t* codes) const {
    float sq = 0.0f;
    for (std::uint32_t d = 0; d < dimension(); ++d) {
      const float decoded = low_[d] + scale_[d] * static_cast<float>(codes[d]);
      sq += decoded * decoded;
    }
    return sq;
  }

  // The query in code space: weights[d] ~ q[d] x scale[d] / unit, so that
  // q . decoded(c) = base + unit x dot_codes(weights, c).
  struct CodeQuery {
    std::vector<std::int16_t> weights;  // padded with zeros to `padded` entries
    float base = 0.0f;
    float unit = 0.0f;
    float sq = 0.0f;  // q . q
  };
  void prepare(const float* q, std::size_t padded, CodeQuery& out) const {
    out.weights.assign(padded, 0);
    float largest = 0.0f;
    out.base = 0.0f;
    out.sq = 0.0f;
    for (std::uint32_t d = 0; d < dimension(); ++d) {
      largest = std::max(largest, std::fabs(q[d] * scale_[d]));
      out.base += q[d] * low_[d];
      out.sq += q[d] * q[d];
    }
    // Below the smallest normal float the weights' scale would overflow.
    if (!(largest >= std::numeric_limits<float>::min())) largest = 0.0f;
    constexpr auto LIMIT = static_cast<float>(kernels::CODE_WEIGHT_LIMIT);
    const float to_weight = largest > 0.0f ? LIMIT / largest : 0.0f;
    out.unit = largest / LIMIT;
    for (std::uint32_t d = 0; d < dimension(); ++d)
      out.weights[d] = static_cast<std::int16_t>(clamp_code(std::nearbyint(q[d] * scale_[d] * to_weight), LIMIT, -LIMIT));
  }

 private:
  // x within [low, high], NaN (an infinite scale times zero) to low, so the
  // integer conversion is defined.
  static float clamp_code(float x, float high, float low) { return x >= low ? std::min(x, high) : low; }
  static bool set(float& slot, float v) {
    const bool moved = slot != v;
    slot = v;
    return moved;
  }
  void derive() {
    for (std::uint32_t d = 0; d < dimension(); ++d) {
      // Divided first: high - low of two finite floats can overflow.
      scale_[d] = high_[d] / 255.0f - low_[d] / 255.0f;
      const float inverse = 1.0f / scale_[d];
      inverse_[d] = scale_[d] > 0.0f && std::isfinite(inverse) ? inverse : 0.0f;
    }
  }

  std::vector<float> low_, high_, scale_, inverse_;
  std::uint64_t fitted_ = 0;
};

}  // namespace zel::detail
