// Part of hnsw_index.cpp, which includes it once: the index is one translation
// unit, so its hot loops' types and their containers have internal linkage
// and the compiler inlines them as it would in one file (split into units
// of their own, an index build ran 6 % more instructions).
//
// The distance spaces of an HNSW index. A search or an insert is compiled once
// per metric and per place it reads vectors from (float rows, the floats of a
// quantized index, or its 8-bit codes), so the innermost loops carry no branch
// on either.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>

#include "core/code_kernels.hpp"
#include "core/kernels.hpp"
#include "core/metric.hpp"
#include "index/hnsw_graph.hpp"
#include "index/scalar_quantizer.hpp"

namespace zel {
namespace {

struct Query {
  const float* v;
  float norm;  // used by Cosine only
  const detail::ScalarQuantizer::CodeQuery* code = nullptr;  // set for searches in code space
};

// Where a distance reads the vectors: the float rows of a float index; the
// floats of a quantized index (for nodes loaded from a file, in its
// mapping); or its 8-bit codes, which its searches walk the graph on.
enum class Storage : std::uint8_t { Rows, Split, Codes };
struct Space {
  DistanceMetric metric;
  Storage storage;
};

// Distances from a query to the vectors of the graph, in each space.
struct Spaces : Graph {
  using Graph::Graph;

  Query query_of(const float* v) const {
    return {v, stores_norms ? std::sqrt(kernels::dot(v, v, config.dimension)) : 0.0f};
  }
  template <Space S>
  Query node_query(std::uint32_t pos) const {
    return {vector_of<S>(pos), stores_norms ? norms[pos] : 0.0f};
  }

  template <Space S>
  [[gnu::always_inline]] const float* vector_of(std::uint32_t pos) const {
    if constexpr (S.storage == Storage::Rows) return row(pos);
    else return float_row(pos);
  }

  // The stored norm of the row at `pos`, for metrics that use norms.
  template <Space S>
  [[gnu::always_inline]] float stored_norm(std::uint32_t pos) const {
    if constexpr (detail::USES_NORMS<S.metric>) return norms[pos];
    else return 0.0f;
  }
  // The distance of metric M from q . x (x the vector node `pos`'s codes
  // stand for, as q.code holds it in integer form).
  template <DistanceMetric M>
  [[gnu::always_inline]] float from_code_dot(const Query& q, std::int64_t dot_codes, std::uint32_t pos) const {
    const float dot = q.code->base + q.code->unit * static_cast<float>(dot_codes);
    if constexpr (M == DistanceMetric::DotProduct) {
      return -dot;
    } else if constexpr (detail::USES_NORMS<M>) {
      return 1.0f - kernels::cosine_from(dot, q.norm, std::sqrt(code_sq[pos]));
    } else {
      const float sq = std::max(q.code->sq - 2.0f * dot + code_sq[pos], 0.0f);
      if constexpr (M == DistanceMetric::L2) return std::sqrt(sq);
      else return sq;
    }
  }
  // compute_distance(q, vector at pos, metric), bit for bit; in code space,
  // the distance to what the codes stand for.
  template <Space S>
  [[gnu::always_inline]] float distance(const Query& q, std::uint32_t pos) const {
    if constexpr (S.storage == Storage::Codes) {
      return from_code_dot<S.metric>(q, kernels::dot_codes(q.code->weights.data(), code_row(pos), code_width), pos);
    } else {
      const float* r = vector_of<S>(pos);
      return kernels::from_sum<S.metric>(kernels::pair_sum<S.metric>(q.v, r, config.dimension), q.norm,
                                         stored_norm<S>(pos));
    }
  }
  // distance<S>(q, pos) for kernels::ROWS rows at once: the rows' sums are
  // independent, so the batched kernels overlap them (same bits).
  template <Space S>
  [[gnu::always_inline]] void row_distances(const Query& q, const Candidate* cs, float* out) const {
    if constexpr (S.storage == Storage::Codes) {
      const std::uint8_t* rs[kernels::ROWS];
      for (int r = 0; r < kernels::ROWS; ++r) rs[r] = code_row(cs[r].pos);
      std::int64_t sums[kernels::ROWS];
      kernels::dot_codes_rows(q.code->weights.data(), rs, code_width, sums);
      for (int r = 0; r < kernels::ROWS; ++r) out[r] = from_code_dot<S.metric>(q, sums[r], cs[r].pos);
    } else {
      const float* rs[kernels::ROWS];
      for (int r = 0; r < kernels::ROWS; ++r) rs[r] = vector_of<S>(cs[r].pos);
      kernels::pair_sum_rows<S.metric>(q.v, rs, config.dimension, out);
      for (int r = 0; r < kernels::ROWS; ++r)
        out[r] = kernels::from_sum<S.metric>(out[r], q.norm, stored_norm<S>(cs[r].pos));
    }
  }
  // row_distances of cs[i..], fewer than ROWS of them: the missing rows
  // repeat the last one, so one batched call costs what one row alone would.
  template <Space S>
  [[gnu::always_inline]] void tail_distances(const Query& q, std::span<const Candidate> cs, std::size_t i,
                                             float* out) const {
    Candidate tail[kernels::ROWS];
    for (std::size_t r = 0; r < kernels::ROWS; ++r) tail[r] = cs[std::min(i + r, cs.size() - 1)];
    row_distances<S>(q, tail, out);
  }
  // Fills c.dist for every candidate, kernels::ROWS rows at a time.
  template <Space S>
  [[gnu::always_inline]] void distances(const Query& q, std::span<Candidate> cs) const {
    std::size_t i = 0;
    float out[kernels::ROWS];
    for (; i + kernels::ROWS <= cs.size(); i += kernels::ROWS) {
      row_distances<S>(q, cs.data() + i, out);
      for (int r = 0; r < kernels::ROWS; ++r) cs[i + r].dist = out[r];
    }
    if (i == cs.size()) return;
    tail_distances<S>(q, cs, i, out);
    for (std::size_t r = 0; i + r < cs.size(); ++r) cs[i + r].dist = out[r];
  }

  template <Space S>
  [[gnu::always_inline]] void prefetch_row(std::uint32_t pos) const {
    if constexpr (S.storage == Storage::Codes) {
      const char* c = reinterpret_cast<const char*>(code_row(pos));
      _mm_prefetch(c, _MM_HINT_T0);
      _mm_prefetch(c + 64, _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(code_sq.data() + pos), _MM_HINT_T0);
      return;
    }
    const float* r = vector_of<S>(pos);
    _mm_prefetch(reinterpret_cast<const char*>(r), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(r) + 64, _MM_HINT_T0);
    if constexpr (detail::USES_NORMS<S.metric>) _mm_prefetch(reinterpret_cast<const char*>(norms.data() + pos), _MM_HINT_T0);
  }

  // Runs f.template operator()<S>() with S the space of exact distances:
  // what inserts link by and re-ranking scores with.
  template <class F>
  decltype(auto) with_exact_space(F&& f) const {
    return detail::with_metric(config.metric, [&]<DistanceMetric M>() -> decltype(auto) {
      if (quantized) return f.template operator()<Space{M, Storage::Split}>();
      return f.template operator()<Space{M, Storage::Rows}>();
    });
  }
};

}  // namespace
}  // namespace zel
