// Private: the AVX2 integer kernel of 8-bit quantized search, beside the
// float kernels of kernels.hpp. A quantized search turns the query into
// 16-bit weights once, so every distance to a row of 8-bit codes is one
// exact integer dot product: the fast form equals the scalar reference.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "core/kernels.hpp"

namespace zel::kernels {

// Query weights stay within +-CODE_WEIGHT_LIMIT, so a 32-bit lane holding
// the products of CODE_BLOCK elements cannot overflow: each lane sums
// CODE_BLOCK / 8 products of at most 255 x 16383.
inline constexpr std::int32_t CODE_WEIGHT_LIMIT = 16383;
inline constexpr std::uint32_t CODE_BLOCK = 2048;

// The statement of what dot_codes computes: sum of w[i] x c[i].
inline std::int64_t dot_codes_reference(const std::int16_t* w, const std::uint8_t* c, std::uint32_t n) {
  std::int64_t total = 0;
  for (std::uint32_t i = 0; i < n; ++i) total += std::int64_t{w[i]} * std::int64_t{c[i]};
  return total;
}

inline std::int64_t sum_lanes(__m256i s) {
  const __m128i t = _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
  alignas(16) std::int32_t v[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(v), t);
  return std::int64_t{v[0]} + v[1] + v[2] + v[3];
}

// 16 products of w[i..] and c[i..], summed in pairs into 8 lanes.
[[gnu::always_inline]] inline __m256i code_products(const std::int16_t* w, const std::uint8_t* c) {
  const __m256i codes = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c)));
  return _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w)), codes);
}

inline std::int64_t dot_codes(const std::int16_t* w, const std::uint8_t* c, std::uint32_t n) {
  std::int64_t total = 0;
  std::uint32_t i = 0;
  while (n - i >= 16) {
    const std::uint32_t end = i + std::min<std::uint32_t>((n - i) / 16 * 16, CODE_BLOCK);
    __m256i s = _mm256_setzero_si256();
    for (; i < end; i += 16) s = _mm256_add_epi32(s, code_products(w + i, c + i));
    total += sum_lanes(s);
  }
  return total + dot_codes_reference(w + i, c + i, n - i);
}

// dot_codes of the weights and each of ROWS code rows, the rows' sums kept
// apart so their loads overlap.
inline void dot_codes_rows(const std::int16_t* w, const std::uint8_t* const* rows, std::uint32_t n,
                           std::int64_t* out) {
  for (int r = 0; r < ROWS; ++r) out[r] = 0;
  std::uint32_t i = 0;
  while (n - i >= 16) {
    const std::uint32_t end = i + std::min<std::uint32_t>((n - i) / 16 * 16, CODE_BLOCK);
    __m256i s[ROWS];
    for (int r = 0; r < ROWS; ++r) s[r] = _mm256_setzero_si256();
    for (; i < end; i += 16)
      for (int r = 0; r < ROWS; ++r) s[r] = _mm256_add_epi32(s[r], code_products(w + i, rows[r] + i));
    for (int r = 0; r < ROWS; ++r) out[r] += sum_lanes(s[r]);
  }
  for (int r = 0; r < ROWS; ++r) out[r] += dot_codes_reference(w + i, rows[r] + i, n - i);
}

}  // namespace zel::kernels
