/*
 * Keeps vectors in insertion order as rows of one flat float array, with `ids_` holding each row's
 * id and `id_to_index_` mapping an id back to its row, and answers every query by measuring the
 * distance to every row. `add` takes the exclusive lock, while searches, lookups and `save` share
 * it. `search_locked` is the common path for single and batch queries. `save` and `load` write and
 * read one fixed layout: a header, then an id and a row of floats per entry, with an optional
 * checksum trailer.
 */
#include "zel/flat_index.hpp"

#include <bit>
#include <cmath>
#include <fstream>

#include "core/file_io.hpp"
#include "core/kernels.hpp"
#include "core/knn.hpp"
#include "core/metric.hpp"
#include "core/parallel.hpp"

namespace zel {
namespace {

// A big-endian build would misread every field of a file, so it is refused at compile time.
static_assert(std::endian::native == std::endian::little, "the file format is written as in memory");

constexpr std::uint32_t FLAT_MAGIC = 0x464C4154;  // "TALF" on disk
constexpr std::uint32_t FLAT_VERSION = 1;
// Bit 8 of the version field: version 1 followed by an XXH3-64 of every byte
// before it.
constexpr std::uint32_t FLAT_CHECKED_VERSION = FLAT_VERSION | 0x100;

// Used for truncated or unrecognised bytes; `inconsistent` is for records that parse but
// contradict each other, and names the detail.
Error invalid_format() { return Error{ErrorCode::InvalidFormat, std::string(msg::INVALID_FILE_FORMAT)}; }
Error inconsistent(std::string_view detail) {
  return Error{ErrorCode::InvalidFormat, msg::invalid_file_format(detail)};
}

// entries[i] = {i, distance of the query to row i} for every row of `rows`
// (entries.size() rows of query.dim floats), kernels::ROWS rows at a time.
template <DistanceMetric M>
void scan_distances(VectorView query, const float* rows, std::span<SearchResult> entries) {
  const std::size_t n = entries.size();
  const std::uint32_t dim = query.dim;
  const float* q = query.data;
  // The query's norm is computed once and shared by every batch; the tail loop's
  // `kernels::distance` takes no norm.
  const float query_norm = detail::USES_NORMS<M> ? std::sqrt(kernels::dot(q, q, dim)) : 0.0f;
  std::size_t i = 0;
  // With a `kernels::ROWS` of 4, ten rows make two batches (rows 0–3 and 4–7), and rows 8 and 9 go
  // through the tail loop.
  for (; i + kernels::ROWS <= n; i += kernels::ROWS) {
    const float* batch[kernels::ROWS];
    float out[kernels::ROWS];
    for (int r = 0; r < kernels::ROWS; ++r) batch[r] = rows + (i + r) * dim;
    kernels::distance_rows<M>(q, query_norm, batch, dim, out);
    // The id field holds the row index for now; `search_locked` swaps in the stored id after
    // ranking.
    for (int r = 0; r < kernels::ROWS; ++r) entries[i + r] = {i + r, out[r]};
  }
  for (; i < n; ++i) entries[i] = {i, kernels::distance<M>(q, rows + i * dim, dim)};
}

}  // namespace

FlatIndex::FlatIndex(std::uint32_t dimension, DistanceMetric metric) : dimension_(dimension), metric_(metric) {}

// Neither move takes a lock, and `lock_` stays with its own object, so the moved-from index must
// not be in use on another thread.
FlatIndex::FlatIndex(FlatIndex&& other) noexcept
    : dimension_(other.dimension_),
      metric_(other.metric_),
      ids_(std::move(other.ids_)),
      data_(std::move(other.data_)),
      id_to_index_(std::move(other.id_to_index_)) {}

FlatIndex& FlatIndex::operator=(FlatIndex&& other) noexcept {
  dimension_ = other.dimension_;
  metric_ = other.metric_;
  ids_ = std::move(other.ids_);
  data_ = std::move(other.data_);
  id_to_index_ = std::move(other.id_to_index_);
  return *this;
}

// Dimension and finiteness are checked before locking, while the duplicate check needs the lock so
// that two adds of one id cannot both pass.
Result<void> FlatIndex::add(std::uint64_t id, VectorView vector) {
  if (vector.dim != dimension_) return fail(ErrorCode::DimensionMismatch, msg::DIMENSION_MISMATCH);
  if (!is_finite_vector(vector)) return fail(ErrorCode::InvalidArgument, msg::NON_FINITE_VECTOR);
  std::unique_lock lock(lock_);
  if (id_to_index_.contains(id)) return fail(ErrorCode::DuplicateId, msg::ID_EXISTS);
  // Grow every container before touching any, so a failed allocation leaves
  // the index as it was.
  ids_.reserve(ids_.size() + 1);
  data_.reserve(data_.size() + dimension_);
  // `ids_.size()` before the push is the row index the new entry takes. If the map insert throws,
  // the two reserved vectors are still unchanged.
  id_to_index_.emplace(id, ids_.size());
  ids_.push_back(id);
  data_.insert(data_.end(), vector.data, vector.data + vector.dim);
  return {};
}

// `search_locked` answers a bad query with an empty list; this entry point reports the error
// instead.
Result<std::vector<SearchResult>> FlatIndex::search_checked(VectorView query, std::size_t k) const {
  if (query.dim != dimension_) return fail(ErrorCode::DimensionMismatch, msg::QUERY_DIMENSION_MISMATCH);
  if (!is_finite_vector(query)) return fail(ErrorCode::InvalidArgument, msg::NON_FINITE_QUERY);
  return search(query, k);
}

std::vector<SearchResult> FlatIndex::search(VectorView query, std::size_t k) const {
  std::shared_lock lock(lock_);
  return search_locked(query, k);
}

Result<std::vector<std::vector<SearchResult>>> FlatIndex::search_batch(std::span<const float> queries,
                                                                      std::uint32_t dim, std::size_t k,
                                                                      int threads) const {
  ZEL_ASSIGN_OR_RETURN(const std::size_t n, detail::checked_rows(queries, dim, dimension_,
                                                                 msg::QUERY_DIMENSION_MISMATCH, msg::NON_FINITE_QUERY));
  ZEL_ASSIGN_OR_RETURN(const std::size_t team, detail::thread_count(threads, n));
  std::vector<std::vector<SearchResult>> out(n);
  // The threads work under this shared lock; none outlives the call.
  std::shared_lock lock(lock_);
  // Each task writes only its own `out[i]`, so `out` needs no further synchronisation.
  detail::parallel_for(n, team, [&](std::size_t i, std::size_t) {
    out[i] = search_locked(VectorView(queries.data() + i * dim, dim), k);
  });
  return out;
}

std::vector<SearchResult> FlatIndex::search_locked(VectorView query, std::size_t k) const {
  // An empty index, a zero `k` or a wrong dimension gives an empty result rather than an error.
  if (query.dim != dimension_ || k == 0 || ids_.empty()) return {};
  // A NaN query would rank every entry by NaN distances.
  if (!is_finite_vector(query)) return {};
  std::vector<SearchResult> entries(ids_.size());
  detail::with_metric(metric_, [&]<DistanceMetric M> { scan_distances<M>(query, data_.data(), entries); });
  detail::keep_nearest(entries, k);
  // Maps each kept row index back to the caller's id.
  for (SearchResult& r : entries) r.id = ids_[r.id];
  return entries;
}

bool FlatIndex::contains(std::uint64_t id) const {
  std::shared_lock lock(lock_);
  return id_to_index_.contains(id);
}

std::size_t FlatIndex::size() const {
  std::shared_lock lock(lock_);
  return ids_.size();
}

std::optional<Vector> FlatIndex::get_vector(std::uint64_t id) const {
  std::shared_lock lock(lock_);
  const auto it = id_to_index_.find(id);
  if (it == id_to_index_.end()) return std::nullopt;
  const float* r = row(it->second);
  // The row is copied out under the lock, so later adds cannot affect the returned vector.
  return Vector(std::vector<float>(r, r + dimension_));
}

Result<void> FlatIndex::save(std::string_view path, const SaveOptions& options) const {
  // The shared lock is held for the whole write, so an `add` waits and the count always matches
  // the rows written.
  std::shared_lock lock(lock_);
  ZEL_ASSIGN_OR_RETURN(io::AtomicFile file,
                       io::AtomicFile::create(std::filesystem::path(path), std::string(msg::FAILED_TO_OPEN_FOR_WRITING)));
  // The checksum starts before the magic, so the hash covers every byte up to the trailer.
  if (options.checksum) file.start_checksum();
  file.write_pod(FLAT_MAGIC);
  file.write_pod(options.checksum ? FLAT_CHECKED_VERSION : FLAT_VERSION);
  file.write_pod(dimension_);
  file.write_pod(static_cast<std::uint8_t>(metric_));
  file.write_pod(static_cast<std::uint64_t>(ids_.size()));
  for (std::size_t i = 0; i < ids_.size(); ++i) {
    file.write_pod(ids_[i]);
    // Each entry is 8 id bytes plus 4 × dimension float bytes, which is the `entry_size` that
    // `load` expects.
    file.write(row(i), sizeof(float) * dimension_);
  }
  if (options.checksum) file.write_checksum();
  return file.commit();
}

Result<FlatIndex> FlatIndex::load(std::string_view path) {
  std::ifstream stream;
  std::uint64_t size = 0;
  if (!io::BoundedReader::open(std::filesystem::path(path), stream, size)) {
    return fail(ErrorCode::IoError, msg::FAILED_TO_OPEN_FOR_READING);
  }
  io::BoundedReader in(stream, size);

  std::uint32_t magic = 0, version = 0;
  if (!in.read_pod(magic) || magic != FLAT_MAGIC) return fail(invalid_format());
  if (!in.read_pod(version)) return fail(invalid_format());
  if (version != FLAT_VERSION && version != FLAT_CHECKED_VERSION) {
    return fail(ErrorCode::InvalidFormat, msg::unsupported_file_version(version));
  }
  if (version == FLAT_CHECKED_VERSION) {
    // The magic and version are already consumed, so they are handed over as the prefix the
    // checksum must also cover.
    std::uint32_t prefix[2] = {magic, version};
    if (!in.expect_checksum_trailer({reinterpret_cast<const char*>(prefix), sizeof prefix})) {
      return fail(invalid_format());
    }
  }

  std::uint32_t dimension = 0;
  std::uint8_t metric = 0;
  std::uint64_t count = 0;
  if (!in.read_pod(dimension) || !in.read_pod(metric) || !in.read_pod(count)) return fail(invalid_format());
  // The count must fit in what is left of the file before anything is sized by it.
  const std::uint64_t entry_size = sizeof(std::uint64_t) + std::uint64_t{sizeof(float)} * dimension;
  if (!in.can_hold(count, entry_size)) return fail(invalid_format());
  // A count below what the bytes hold means entries would be dropped.
  if (count * entry_size != in.remaining()) return fail(inconsistent(msg::BYTES_AFTER_LAST_RECORD));

  FlatIndex index(dimension, static_cast<DistanceMetric>(metric));
  index.ids_.reserve(count);
  // The rows are sized up front so that each one is read straight into its final place.
  index.data_.resize(count * dimension);
  index.id_to_index_.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t id = 0;
    float* row = index.data_.data() + i * dimension;
    if (!in.read_pod(id) || !in.read(row, std::uint64_t{sizeof(float)} * dimension)) return fail(invalid_format());
    // `emplace` reports an existing id, so a repeated id fails the load instead of overwriting the
    // earlier row's mapping.
    if (!index.id_to_index_.emplace(id, i).second) return fail(inconsistent(msg::duplicate_id(id)));
    if (!is_finite_vector(VectorView(row, dimension))) return fail(inconsistent(msg::non_finite_vector_of(id)));
    index.ids_.push_back(id);
  }
  // The trailer is compared only after every record has been read, because the hash runs over all
  // of them.
  if (version == FLAT_CHECKED_VERSION && !in.checksum_trailer_matches()) {
    return fail(inconsistent(msg::CHECKSUM_MISMATCH));
  }
  return index;
}

}  // namespace zel
