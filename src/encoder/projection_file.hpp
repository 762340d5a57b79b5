// Private to the library: the database's projection matrices and their file,
// models/projection.bin (the format is documented in zel/encoder.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "zel/result.hpp"
#include "zel/projection.hpp"

namespace zel::detail {

// The seed every projection is drawn with.
inline constexpr std::uint64_t PROJECTION_SEED = 42;

struct StoredProjection {
  std::uint64_t seed = PROJECTION_SEED;
  ProjectionMatrix matrix;
};

// The matrices in `file`; empty when it does not exist. InvalidFormat for
// a file that does not hold exactly what the format says; IoError when it
// cannot be read.
Result<std::vector<StoredProjection>> read_projection_file(const std::filesystem::path& file);
// Replaces `file` atomically with `projections`.
Result<void> write_projection_file(const std::filesystem::path& file, std::span<const StoredProjection> projections);

// The projections of one database: read from its file on first use, drawn
// when an encoder of a new dimension is attached, and written back before
// a vector projected with a drawn one is stored. Not thread-safe: the
// database serialises calls.
class ProjectionStore {
 public:
  ProjectionStore(std::filesystem::path file, std::uint32_t database_dim)
      : file_(std::move(file)), database_dim_(database_dim) {}

  // The matrix from `input_dim` to the database's dimension. Errors of
  // read_projection_file; DimensionMismatch when the file's matrix for
  // `input_dim` ends at another dimension.
  Result<ProjectionMatrix> projection_for(std::uint32_t input_dim);
  // Writes the file when a drawn matrix is not in it yet.
  Result<void> save_pending();

 private:
  std::filesystem::path file_;
  std::uint32_t database_dim_;
  bool loaded_ = false;
  bool pending_ = false;
  std::vector<StoredProjection> projections_;
};

}  // namespace zel::detail
