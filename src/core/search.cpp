/*
 * Scores one query against every vector in a span: batch_distance returns each distance in input
 * order, and brute_force_knn scans them all and keeps the k nearest, ascending by distance.
 */
#include "zel/search.hpp"

#include "core/kernels.hpp"
#include "core/knn.hpp"

namespace zel {

std::vector<float> batch_distance(VectorView query, std::span<const Vector> vectors, DistanceMetric metric) {
  std::vector<float> out;
  out.reserve(vectors.size());
  for (const Vector& v : vectors) out.push_back(compute_distance(query, v, metric));
  return out;
}

std::vector<SearchResult> brute_force_knn(VectorView query, std::span<const Vector> vectors, std::uint64_t k,
                                          DistanceMetric metric) {
  if (k == 0 || vectors.empty()) return {};
  std::vector<SearchResult> entries;
  entries.reserve(vectors.size());
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    // The id is the vector's position, which keep_nearest relies on to order equal distances
    // earlier first.
    entries.push_back({i, compute_distance(query, vectors[i], metric)});
  }
  detail::keep_nearest(entries, k);
  return entries;
}

}  // namespace zel
