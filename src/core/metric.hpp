// Private: the one switch from a DistanceMetric value to code specialised for
// it, and the facts the distance kernels and the indexes branch on.
#pragma once

#include "zel/vector.hpp"

namespace zel::detail {

// Returns f.template operator()<M>() with M the metric `metric` names. Files
// and configs keep the raw byte, so any byte outside the named metrics runs as
// Cosine, the default.
template <class F>
decltype(auto) with_metric(DistanceMetric metric, F&& f) {
  switch (metric) {
    case DistanceMetric::L2: return f.template operator()<DistanceMetric::L2>();
    case DistanceMetric::DotProduct: return f.template operator()<DistanceMetric::DotProduct>();
    case DistanceMetric::L2Squared: return f.template operator()<DistanceMetric::L2Squared>();
    case DistanceMetric::Cosine:
    default: return f.template operator()<DistanceMetric::Cosine>();
  }
}

// Whether M is built on the sum of squared differences (else on the sum of
// products).
template <DistanceMetric M>
inline constexpr bool SUMS_SQUARED_DIFFERENCES = M == DistanceMetric::L2 || M == DistanceMetric::L2Squared;

// Whether M also needs the norms of both vectors.
template <DistanceMetric M>
inline constexpr bool USES_NORMS = M == DistanceMetric::Cosine;

inline bool uses_norms(DistanceMetric metric) {
  return with_metric(metric, []<DistanceMetric M> { return USES_NORMS<M>; });
}

}  // namespace zel::detail
