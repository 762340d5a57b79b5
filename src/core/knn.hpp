// Private: the selection step shared by brute_force_knn and the flat index.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/nan_order.hpp"
#include "zel/search.hpp"

namespace zel::detail {

// Keeps the min(k, size) entries of smallest distance, ascending, where each
// entry's id is still its position in the input. Equal distances come out by
// position, earlier first, and NaN distances last: the order is fixed by the
// comparison itself, not by the selection algorithm.
inline void keep_nearest(std::vector<SearchResult>& entries, std::uint64_t k) {
  const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(k, entries.size()));
  const auto closer = [](const SearchResult& a, const SearchResult& b) {
    if (less_nan_last(a.distance, b.distance)) return true;
    if (less_nan_last(b.distance, a.distance)) return false;
    return a.id < b.id;
  };
  std::partial_sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(m), entries.end(), closer);
  entries.resize(m);
}

}  // namespace zel::detail
