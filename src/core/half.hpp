// Private: IEEE half-precision floats (binary16) and their conversion to
// and from float with F16C, eight at a time. A half holds every float of
// magnitude up to HALF_MAX to 11 significant bits; conversion to half rounds
// to nearest, ties to even, and back to float is exact.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <span>

namespace zel::half {

using Half = std::uint16_t;

// The largest finite half; a float beyond it (by more than half a unit in
// the last place) becomes infinite.
inline constexpr float HALF_MAX = 65504.0f;

// Whether every value of `v` has a finite half form.
inline bool fits(std::span<const float> v) {
  for (const float x : v)
    if (!(std::fabs(x) <= HALF_MAX)) return false;
  return true;
}

// Whether a half (as stored in a file) is a finite number.
inline bool is_finite(Half h) { return (h & 0x7C00u) != 0x7C00u; }

inline void to_half(const float* in, Half* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), h);
  }
  for (; i < n; ++i) out[i] = _cvtss_sh(in[i], _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}

// Converts forward, eight at a time, each block loaded before it is stored:
// `out` may start at `in` minus n halves' bytes, so halves read into the
// upper half of a float buffer become its floats in place.
inline void from_half(const Half* in, float* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i))));
  for (; i < n; ++i) out[i] = _cvtsh_ss(in[i]);
}

// `v` rounded to its half form in place (each value must fit).
inline void round_to_half(float* v, std::size_t n) {
  Half block[8];
  std::size_t i = 0;
  for (; i < n; i += 8) {
    const std::size_t m = n - i < 8 ? n - i : 8;
    to_half(v + i, block, m);
    from_half(block, v + i, m);
  }
}

}  // namespace zel::half
