// Shared by the two HNSW targets: what a database does with an index it has
// just loaded (search, filter, add, remove, save), so a hostile file that
// loads must also leave a graph that is safe to use.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_util.hpp"
#include "zel/hnsw_index.hpp"

namespace zel::fuzz {

// The input with the capacity in its header (version 2 and later) cut so
// that its reservation stays near 64 MiB. An index reserves address space
// for its capacity (at most 4 GiB, untouched until nodes arrive), and ASan
// writes the shadow of every such block when it is freed: left alone, most
// runs would measure that.
inline std::string with_small_capacity(std::string_view bytes) {
  std::string out(bytes);
  constexpr std::size_t VERSION_AT = 4, DIMENSION_AT = 8, CAPACITY_AT = 21;
  std::uint32_t version = 0, dimension = 0;
  std::uint64_t capacity = 0;
  if (out.size() < CAPACITY_AT + sizeof capacity) return out;
  std::memcpy(&version, out.data() + VERSION_AT, sizeof version);
  if ((version & 0xFF) < 2) return out;
  std::memcpy(&dimension, out.data() + DIMENSION_AT, sizeof dimension);
  std::memcpy(&capacity, out.data() + CAPACITY_AT, sizeof capacity);
  const std::uint64_t node_bytes = 4 * std::uint64_t{dimension} + 256;
  capacity = std::min<std::uint64_t>({capacity, 4096, std::max<std::uint64_t>((64u << 20) / node_bytes, 1)});
  std::memcpy(out.data() + CAPACITY_AT, &capacity, sizeof capacity);
  return out;
}

inline void exercise_loaded_index(HnswIndex& index) {
  const HnswConfig config = index.config();
  (void)index.stats();
  // Past this the run would only measure memset.
  if (config.dimension == 0 || config.dimension > 4096) return;
  std::vector<float> query(config.dimension);
  for (std::size_t d = 0; d < query.size(); ++d) query[d] = std::sin(static_cast<float>(d) + 1.0f);
  const VectorView q(query.data(), query.size());
  const auto hits = index.search(q, 5);
  (void)index.search_filtered(q, 3, 8, [](std::uint64_t id) { return id % 2 == 0; });
  (void)index.search_matching(q, 4, [](std::uint64_t id) { return id % 3 != 0; });
  std::vector<std::uint64_t> ids;
  for (const auto& h : hits) {
    check(index.contains(h.id), "a search returns live ids");
    check(index.get_vector(h.id).has_value(), "a live id has a vector");
    ids.push_back(h.id);
  }
  (void)index.distances_to(q, ids);
  if (!ids.empty()) check(index.remove(ids.front()).has_value(), "a live id can be removed");
  if (!index.contains(0xFEEDFACEull)) (void)index.add(0xFEEDFACEull, q);
  (void)index.search(q, 5);

  const auto saved = index.save((scratch_dir() / "resaved.hnsw").string());
  check(saved.has_value(), "a loaded index saves");
  auto reloaded = HnswIndex::load((scratch_dir() / "resaved.hnsw").string());
  check(reloaded.has_value(), "a saved index loads");
  check(reloaded->size() == index.size(), "a saved index keeps its size");
}

}  // namespace zel::fuzz
