// Private: the AVX2 distance kernels, inline so the indexes can call them in
// their inner loops. Each follows the eight-lane scheme exactly, so results
// are bit-identical to a scalar loop that keeps eight lane sums.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstdint>

#include "core/metric.hpp"
#include "zel/vector.hpp"

namespace zel::detail {
// Defined next to the start-up CPU check (cpu_check.cpp); the reference below
// makes every binary that includes the kernels link that check.
extern const int CPU_CHECK_ANCHOR;
[[gnu::used]] static const int* const CPU_CHECK_REFERENCE = &CPU_CHECK_ANCHOR;
}  // namespace zel::detail

namespace zel::kernels {

// (t0 + t1) + (t2 + t3) with t_j = s_j + s_{j+4}.
inline float fold_lanes(__m256 s) {
  const __m128 t = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
  alignas(16) float v[4];
  _mm_store_ps(v, t);
  return (v[0] + v[1]) + (v[2] + v[3]);
}

// The remainder rule: with r >= 4 the first four terms are rounded products
// added in turn; every other remaining term is a fused multiply-add.
template <class Term>
inline float add_remainder(float total, std::uint32_t i, std::uint32_t n, Term term) {
  if (n - i >= 4) {
    for (std::uint32_t e = i + 4; i < e; ++i) {
      const auto [x, y] = term(i);
      const float product = x * y;
      total = total + product;
    }
  }
  for (; i < n; ++i) {
    const auto [x, y] = term(i);
    total = std::fma(x, y, total);
  }
  return total;
}

inline float dot(const float* a, const float* b, std::uint32_t n) {
  std::uint32_t i = 0;
  float total = 0.0f;
  if (n >= 8) {
    __m256 s = _mm256_setzero_ps();
    for (; i + 8 <= n; i += 8) s = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s);
    total = fold_lanes(s);
  }
  struct P { float x, y; };
  return add_remainder(total, i, n, [&](std::uint32_t k) { return P{a[k], b[k]}; });
}

inline float l2_squared(const float* a, const float* b, std::uint32_t n) {
  std::uint32_t i = 0;
  float total = 0.0f;
  if (n >= 8) {
    __m256 s = _mm256_setzero_ps();
    for (; i + 8 <= n; i += 8) {
      const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
      s = _mm256_fmadd_ps(d, d, s);
    }
    total = fold_lanes(s);
  }
  struct P { float x, y; };
  return add_remainder(total, i, n, [&](std::uint32_t k) {
    const float d = a[k] - b[k];
    return P{d, d};
  });
}

// The three sums of cosine similarity in one pass; each keeps its own lane
// order, so each equals the separate dot product.
struct CosineSums {
  float ab, aa, bb;
};
inline CosineSums cosine_sums(const float* a, const float* b, std::uint32_t n) {
  std::uint32_t i = 0;
  CosineSums r{0.0f, 0.0f, 0.0f};
  if (n >= 8) {
    __m256 sab = _mm256_setzero_ps(), saa = _mm256_setzero_ps(), sbb = _mm256_setzero_ps();
    for (; i + 8 <= n; i += 8) {
      const __m256 va = _mm256_loadu_ps(a + i), vb = _mm256_loadu_ps(b + i);
      sab = _mm256_fmadd_ps(va, vb, sab);
      saa = _mm256_fmadd_ps(va, va, saa);
      sbb = _mm256_fmadd_ps(vb, vb, sbb);
    }
    r = {fold_lanes(sab), fold_lanes(saa), fold_lanes(sbb)};
  }
  struct P { float x, y; };
  const std::uint32_t start = i;
  r.ab = add_remainder(r.ab, start, n, [&](std::uint32_t k) { return P{a[k], b[k]}; });
  r.aa = add_remainder(r.aa, start, n, [&](std::uint32_t k) { return P{a[k], a[k]}; });
  r.bb = add_remainder(r.bb, start, n, [&](std::uint32_t k) { return P{b[k], b[k]}; });
  return r;
}

inline constexpr float NORM_EPSILON = 1e-9f;

// Cosine similarity from the inner product and the two norms.
inline float cosine_from(float p, float na, float nb) {
  if (na < NORM_EPSILON || nb < NORM_EPSILON) return 0.0f;
  const float denom = na * nb;
  return p / denom;
}

inline float cosine_similarity(const float* a, const float* b, std::uint32_t n) {
  if (n == 0) return 0.0f;
  const CosineSums s = cosine_sums(a, b, n);
  return cosine_from(s.ab, std::sqrt(s.aa), std::sqrt(s.bb));
}

// Batched forms for scans: one query against ROWS rows of length n at once.
// Every row keeps its own accumulators in the same lane order as the single
// kernels, so each result is bit-identical to theirs; working on several rows
// keeps more loads and multiply-adds in flight than one dependency chain can.
inline constexpr int ROWS = 4;

inline void dot_rows(const float* q, const float* const* rows, std::uint32_t n, float* out) {
  std::uint32_t i = 0;
  float total[ROWS] = {};
  if (n >= 8) {
    __m256 s[ROWS];
    for (int r = 0; r < ROWS; ++r) s[r] = _mm256_setzero_ps();
    for (; i + 8 <= n; i += 8) {
      const __m256 vq = _mm256_loadu_ps(q + i);
      for (int r = 0; r < ROWS; ++r) s[r] = _mm256_fmadd_ps(vq, _mm256_loadu_ps(rows[r] + i), s[r]);
    }
    for (int r = 0; r < ROWS; ++r) total[r] = fold_lanes(s[r]);
  }
  struct P { float x, y; };
  for (int r = 0; r < ROWS; ++r) {
    const float* b = rows[r];
    out[r] = add_remainder(total[r], i, n, [&](std::uint32_t k) { return P{q[k], b[k]}; });
  }
}

inline void l2_squared_rows(const float* q, const float* const* rows, std::uint32_t n, float* out) {
  std::uint32_t i = 0;
  float total[ROWS] = {};
  if (n >= 8) {
    __m256 s[ROWS];
    for (int r = 0; r < ROWS; ++r) s[r] = _mm256_setzero_ps();
    for (; i + 8 <= n; i += 8) {
      const __m256 vq = _mm256_loadu_ps(q + i);
      for (int r = 0; r < ROWS; ++r) {
        const __m256 d = _mm256_sub_ps(vq, _mm256_loadu_ps(rows[r] + i));
        s[r] = _mm256_fmadd_ps(d, d, s[r]);
      }
    }
    for (int r = 0; r < ROWS; ++r) total[r] = fold_lanes(s[r]);
  }
  struct P { float x, y; };
  for (int r = 0; r < ROWS; ++r) {
    const float* b = rows[r];
    out[r] = add_remainder(total[r], i, n, [&](std::uint32_t k) {
      const float d = q[k] - b[k];
      return P{d, d};
    });
  }
}

inline void cosine_distance_with_norm_rows(const float* q, float q_norm, const float* const* rows, std::uint32_t n,
                                           float* out) {
  if (n == 0) {
    for (int r = 0; r < ROWS; ++r) out[r] = 1.0f;
    return;
  }
  std::uint32_t i = 0;
  float qb[ROWS] = {}, bb[ROWS] = {};
  if (n >= 8) {
    __m256 sqb[ROWS], sbb[ROWS];
    for (int r = 0; r < ROWS; ++r) sqb[r] = sbb[r] = _mm256_setzero_ps();
    for (; i + 8 <= n; i += 8) {
      const __m256 vq = _mm256_loadu_ps(q + i);
      for (int r = 0; r < ROWS; ++r) {
        const __m256 vb = _mm256_loadu_ps(rows[r] + i);
        sqb[r] = _mm256_fmadd_ps(vq, vb, sqb[r]);
        sbb[r] = _mm256_fmadd_ps(vb, vb, sbb[r]);
      }
    }
    for (int r = 0; r < ROWS; ++r) qb[r] = fold_lanes(sqb[r]), bb[r] = fold_lanes(sbb[r]);
  }
  struct P { float x, y; };
  for (int r = 0; r < ROWS; ++r) {
    const float* b = rows[r];
    qb[r] = add_remainder(qb[r], i, n, [&](std::uint32_t k) { return P{q[k], b[k]}; });
    bb[r] = add_remainder(bb[r], i, n, [&](std::uint32_t k) { return P{b[k], b[k]}; });
    out[r] = 1.0f - cosine_from(qb[r], q_norm, std::sqrt(bb[r]));
  }
}

// The per-metric forms every path computes a distance through, so that the
// public functions and both indexes give the same bits.

// The sum metric M is built on: squared differences or products.
template <DistanceMetric M>
[[gnu::always_inline]] inline float pair_sum(const float* a, const float* b, std::uint32_t n) {
  if constexpr (detail::SUMS_SQUARED_DIFFERENCES<M>) return l2_squared(a, b, n);
  else return dot(a, b, n);
}

// pair_sum<M> of the query and each of ROWS rows.
template <DistanceMetric M>
[[gnu::always_inline]] inline void pair_sum_rows(const float* q, const float* const* rows, std::uint32_t n,
                                                 float* out) {
  if constexpr (detail::SUMS_SQUARED_DIFFERENCES<M>) l2_squared_rows(q, rows, n, out);
  else dot_rows(q, rows, n, out);
}

// The distance of metric M from its pair_sum and, for metrics that use them,
// the two norms (ignored by the others).
template <DistanceMetric M>
[[gnu::always_inline]] inline float from_sum(float sum, float a_norm, float b_norm) {
  if constexpr (M == DistanceMetric::L2) return std::sqrt(sum);
  else if constexpr (M == DistanceMetric::DotProduct) return -sum;
  else if constexpr (M == DistanceMetric::L2Squared) return sum;
  else return 1.0f - cosine_from(sum, a_norm, b_norm);
}

// Distance of metric M between two vectors of the same length n. The norms
// come from the same pass as the products.
template <DistanceMetric M>
[[gnu::always_inline]] inline float distance(const float* a, const float* b, std::uint32_t n) {
  if constexpr (detail::USES_NORMS<M>) {
    const CosineSums s = cosine_sums(a, b, n);
    return from_sum<M>(s.ab, std::sqrt(s.aa), std::sqrt(s.bb));
  } else {
    return from_sum<M>(pair_sum<M>(a, b, n), 0.0f, 0.0f);
  }
}

// distance<M>(q, row) for each of ROWS rows whose norms are not stored;
// q_norm is sqrt(dot(q, q, n)), read only by metrics that use norms.
template <DistanceMetric M>
[[gnu::always_inline]] inline void distance_rows(const float* q, float q_norm, const float* const* rows,
                                                 std::uint32_t n, float* out) {
  if constexpr (detail::USES_NORMS<M>) {
    cosine_distance_with_norm_rows(q, q_norm, rows, n, out);
  } else {
    pair_sum_rows<M>(q, rows, n, out);
    for (int r = 0; r < ROWS; ++r) out[r] = from_sum<M>(out[r], 0.0f, 0.0f);
  }
}

// Distance of `metric` between two vectors of the same length n.
inline float distance(const float* a, const float* b, std::uint32_t n, DistanceMetric metric) {
  return detail::with_metric(metric, [&]<DistanceMetric M> { return distance<M>(a, b, n); });
}

}  // namespace zel::kernels
