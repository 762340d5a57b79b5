// Exact search helpers shared by the indexes: batch distances and brute-force
// k-nearest neighbours. (ProjectionMatrix, once declared here, has its own
// header, which this one still includes.)
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zel/projection.hpp"
#include "zel/vector.hpp"

namespace zel {

// One hit of a nearest-neighbour search.
struct SearchResult {
  std::uint64_t id = 0;
  float distance = 0.0f;

  friend bool operator==(const SearchResult&, const SearchResult&) = default;
};

// compute_distance(query, v, metric) for each vector, in input order; a vector
// of another dim gets the metric's misfit value. Thread-safe.
std::vector<float> batch_distance(VectorView query, std::span<const Vector> vectors, DistanceMetric metric);

// The min(k, vectors.size()) nearest vectors, nearest first; a result's id is
// the vector's position in `vectors`. Equal distances come out by position,
// earlier first; NaN distances after every number. Empty for k = 0.
// Thread-safe.
std::vector<SearchResult> brute_force_knn(VectorView query, std::span<const Vector> vectors, std::uint64_t k,
                                          DistanceMetric metric);

}  // namespace zel
