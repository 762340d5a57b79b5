// Private: the selection step shared by brute_force_knn and the flat index.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "zel/search.hpp"

namespace zel::detail {

// Keeps the min(k, size) entries of smallest distance, ascending. This is a
// heap selection (max-heap over the first m entries, a later entry replaces
// the top only when strictly smaller, then the heap is sorted), which fixes
// the order that entries of equal distance come out in.
inline void keep_nearest(std::vector<SearchResult>& entries, std::uint64_t k) {
  const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(k, entries.size()));
  const auto closer = [](const SearchResult& a, const SearchResult& b) { return a.distance < b.distance; };
  std::partial_sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(m), entries.end(), closer);
  entries.resize(m);
}

}  // namespace zel::detail
