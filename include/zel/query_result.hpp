// QueryResult: one hit of a database query, as VectorDatabase returns it and
// HybridSearchEngine fuses it. A plain value type.
#pragma once

#include <cstdint>
#include <optional>

#include "zel/metadata.hpp"

namespace zel {

// One query hit. `metadata` is empty when it was not requested or the id has
// no record.
struct QueryResult {
  std::uint64_t id = 0;
  float distance = 0.0f;
  float score = 0.0f;  // 1 - distance, for every metric
  std::optional<Metadata> metadata;
};

}  // namespace zel
