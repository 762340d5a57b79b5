// Exact search helpers shared by the indexes: batch distances, brute-force
// k-nearest neighbours and a fixed random projection.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "zel/result.hpp"
#include "zel/vector.hpp"

namespace zel {

// The default embedding dimension.
inline constexpr std::uint32_t UNIFIED_DIM = 512;

// One hit of a nearest-neighbour search.
struct SearchResult {
  std::uint64_t id = 0;
  float distance = 0.0f;

  friend bool operator==(const SearchResult&, const SearchResult&) = default;
};

// compute_distance(query, v, metric) for each vector, in input order.
std::vector<float> batch_distance(VectorView query, std::span<const Vector> vectors, DistanceMetric metric);

// The min(k, vectors.size()) nearest vectors, nearest first; a result's id is
// the vector's position in `vectors`.
std::vector<SearchResult> brute_force_knn(VectorView query, std::span<const Vector> vectors, std::uint64_t k,
                                          DistanceMetric metric);

}  // namespace zel
