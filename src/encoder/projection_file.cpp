/*
 * Reads and writes the projection file, and caches its matrices for one database. The file holds a
 * magic, a version and a count, then for each matrix its input and output dimensions, seed,
 * weights and an FNV-1a checksum of those weights. ProjectionStore reads the file on the first
 * projection_for, hands out a copy of the stored matrix for a known input dimension, and otherwise
 * draws a new one and marks it pending. save_pending then rewrites the whole file.
 */
#include "encoder/projection_file.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "core/file_io.hpp"

namespace zel::detail {
namespace {

// "ZPRJ" read as a little-endian u32.
constexpr std::uint32_t PROJECTION_MAGIC = 0x4A52505Au;
constexpr std::uint32_t PROJECTION_VERSION = 1;

// Hashes the weights' in-memory bytes, so the sum follows the host's float byte layout; the reader
// and the writer both hash the same kind of span.
std::uint64_t fnv1a64(std::span<const float> weights) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  const auto* bytes = reinterpret_cast<const unsigned char*>(weights.data());
  for (std::size_t i = 0; i < weights.size_bytes(); ++i) {
    h ^= bytes[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

std::unexpected<Error> invalid_file() { return fail(ErrorCode::InvalidFormat, msg::INVALID_PROJECTION_FILE); }

Result<StoredProjection> read_one(io::BoundedReader& in) {
  std::uint32_t input_dim = 0, output_dim = 0;
  std::uint64_t seed = 0;
  if (!in.read_pod(input_dim) || !in.read_pod(output_dim) || !in.read_pod(seed)) return invalid_file();
  if (input_dim == 0 || output_dim == 0) return invalid_file();
  // Two u32 factors always fit in a u64: 512 × 384 gives 196608 weights, or 786432 bytes.
  const std::uint64_t count = std::uint64_t{input_dim} * output_dim;
  // Sized only once the file is known to hold that many weights.
  if (!in.can_hold(count, sizeof(float))) return invalid_file();
  std::vector<float> weights(count);
  std::uint64_t checksum = 0;
  if (!in.read(weights.data(), count * sizeof(float)) || !in.read_pod(checksum)) return invalid_file();
  // Checked before finiteness, so a damaged weight reports as a checksum mismatch rather than as a
  // bad file.
  if (checksum != fnv1a64(weights)) return fail(ErrorCode::InvalidFormat, msg::PROJECTION_CHECKSUM_MISMATCH);
  if (!std::all_of(weights.begin(), weights.end(), [](float w) { return std::isfinite(w); })) return invalid_file();
  ZEL_ASSIGN_OR_RETURN(ProjectionMatrix matrix, ProjectionMatrix::from_weights(input_dim, output_dim, std::move(weights)));
  return StoredProjection{seed, std::move(matrix)};
}

// Linear scan that returns the first match; reading rejects duplicate input dimensions, so the
// first match is the only one.
const StoredProjection* find_input_dim(std::span<const StoredProjection> projections, std::uint32_t input_dim) {
  const auto it = std::find_if(projections.begin(), projections.end(),
                               [&](const StoredProjection& p) { return p.matrix.input_dim() == input_dim; });
  return it == projections.end() ? nullptr : &*it;
}

}  // namespace

Result<std::vector<StoredProjection>> read_projection_file(const std::filesystem::path& file) {
  std::error_code ec;
  // A missing file yields no matrices, so the first projection_for draws one.
  if (!std::filesystem::exists(file, ec)) return std::vector<StoredProjection>{};
  std::ifstream stream;
  std::uint64_t size = 0;
  if (!io::BoundedReader::open(file, stream, size)) {
    return fail(ErrorCode::IoError, msg::failed_to_open_for_reading(file.string()));
  }
  io::BoundedReader in(stream, size);
  std::uint32_t magic = 0, version = 0, count = 0;
  if (!in.read_pod(magic) || magic != PROJECTION_MAGIC) return invalid_file();
  if (!in.read_pod(version)) return invalid_file();
  if (version != PROJECTION_VERSION) return fail(ErrorCode::InvalidFormat, msg::unsupported_file_version(version));
  if (!in.read_pod(count)) return invalid_file();

  std::vector<StoredProjection> projections;
  for (std::uint32_t i = 0; i < count; ++i) {
    ZEL_ASSIGN_OR_RETURN(StoredProjection p, read_one(in));
    // Two matrices with the same input dimension make the file invalid.
    if (find_input_dim(projections, p.matrix.input_dim()) != nullptr) return invalid_file();
    projections.push_back(std::move(p));
  }
  // Bytes after the last matrix also make the file invalid.
  if (in.remaining() != 0) return invalid_file();
  return projections;
}

Result<void> write_projection_file(const std::filesystem::path& file, std::span<const StoredProjection> projections) {
  ZEL_ASSIGN_OR_RETURN(io::AtomicFile out, io::AtomicFile::create(file, msg::failed_to_open_for_writing(file.string())));
  out.write_pod(PROJECTION_MAGIC);
  out.write_pod(PROJECTION_VERSION);
  // The count is stored as a u32.
  out.write_pod(static_cast<std::uint32_t>(projections.size()));
  for (const StoredProjection& p : projections) {
    const std::span<const float> weights = p.matrix.data();
    out.write_pod(p.matrix.input_dim());
    out.write_pod(p.matrix.output_dim());
    out.write_pod(p.seed);
    out.write(weights.data(), weights.size_bytes());
    out.write_pod(fnv1a64(weights));
  }
  return out.commit();
}

Result<ProjectionMatrix> ProjectionStore::projection_for(std::uint32_t input_dim) {
  if (!loaded_) {
    // When reading fails, loaded_ stays false and the next call reads again.
    ZEL_ASSIGN_OR_RETURN(projections_, read_projection_file(file_));
    loaded_ = true;
  }
  if (const StoredProjection* found = find_input_dim(projections_, input_dim)) {
    // A stored matrix that ends at another dimension cannot be used by this database.
    if (found->matrix.output_dim() != database_dim_) {
      return fail(ErrorCode::DimensionMismatch, msg::file_dimension_mismatch(found->matrix.output_dim(), database_dim_));
    }
    return found->matrix;
  }
  // The new matrix is kept in memory and flagged pending; the caller gets a copy.
  StoredProjection drawn{PROJECTION_SEED, ProjectionMatrix(input_dim, database_dim_)};
  drawn.matrix.init_random_orthogonal(drawn.seed);
  drawn.matrix.orthonormalize();
  projections_.push_back(drawn);
  pending_ = true;
  return drawn.matrix;
}

Result<void> ProjectionStore::save_pending() {
  // Nothing is written unless a drawn matrix is pending. A failed write leaves pending_ set, so a
  // later call tries again.
  if (!pending_) return {};
  ZEL_TRY(write_projection_file(file_, projections_));
  pending_ = false;
  return {};
}

}  // namespace zel::detail
