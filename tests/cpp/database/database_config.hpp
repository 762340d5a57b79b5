// The small database most tests open: `dim` floats a vector, L2 distances.
#pragma once

#include <cstdint>
#include <filesystem>

#include "zel/database.hpp"

namespace zel::testing {

inline DatabaseConfig l2_database(const std::filesystem::path& dir, std::uint32_t dim,
                                  StorageLayout layout = StorageLayout::VectorsFile) {
  DatabaseConfig c;
  c.path = dir;
  c.dimension = dim;
  c.metric = DistanceMetric::L2;
  c.storage_layout = layout;
  return c;
}

}  // namespace zel::testing
