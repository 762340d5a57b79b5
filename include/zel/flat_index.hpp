// The exact index: every vector kept in memory, each query compared with all
// of them. Saved and loaded as one binary file.
//
// File (little-endian, no padding): magic "TALF" (0x464C4154), version 1
// (u32), dimension (u32), metric (u8), entry count N (u64), then N entries of
// id (u64) followed by `dimension` floats, in insertion order. Version 0x101
// (only with SaveOptions::checksum) is the same followed by the XXH3-64 (u64)
// of every byte before it.
//
// Thread safety: one reader-writer lock per index. Searches, look-ups, size
// and save share it; add takes it exclusively. Every method may be called
// from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zel/result.hpp"
#include "zel/save_options.hpp"
#include "zel/search.hpp"
#include "zel/vector.hpp"

namespace zel {

class FlatIndex {
 public:
  // An empty index for vectors of `dimension` floats.
  FlatIndex(std::uint32_t dimension, DistanceMetric metric);

  // The moved-to index has a fresh lock. Not thread-safe against use of
  // either index.
  FlatIndex(FlatIndex&& other) noexcept;
  FlatIndex& operator=(FlatIndex&& other) noexcept;
  FlatIndex(const FlatIndex&) = delete;
  FlatIndex& operator=(const FlatIndex&) = delete;

  // Stores a copy of `vector` under `id`. DimensionMismatch "Dimension
  // mismatch", InvalidArgument when a component is NaN or infinite or the
  // squared norm overflows (see is_finite_vector), or DuplicateId "ID already
  // exists"; a failed add changes nothing.
  Result<void> add(std::uint64_t id, VectorView vector);

  // The min(k, size()) nearest entries, nearest first, with their ids. Empty
  // when the query's dim differs from dimension() or the query is not finite
  // (is_finite_vector); search_checked reports those as errors.
  std::vector<SearchResult> search(VectorView query, std::size_t k) const;
  // search() that fails instead of answering nothing: DimensionMismatch
  // "Query dimension mismatch" or InvalidArgument for a query that is not
  // finite.
  Result<std::vector<SearchResult>> search_checked(VectorView query, std::size_t k) const;
  // search() for every row of `queries` (n x dim floats) on `threads`
  // threads (0 = one per core, 1 = the calling thread; none outlives the
  // call). Errors, before anything is searched: InvalidArgument for a
  // negative thread count; DimensionMismatch "Query dimension mismatch" when
  // dim differs (or does not divide the float count); InvalidData "Failed at
  // index i: ..." for a row that is not finite.
  Result<std::vector<std::vector<SearchResult>>> search_batch(std::span<const float> queries, std::uint32_t dim,
                                                              std::size_t k, int threads = 1) const;

  bool contains(std::uint64_t id) const;
  // A copy of the vector stored under `id`; nullopt when absent.
  std::optional<Vector> get_vector(std::uint64_t id) const;

  // Replaces the file at `path` atomically (version 0x101, with a checksum,
  // when options.checksum is set). IoError "Failed to open file for writing" when
  // it cannot be created, IoError "Failed to write file: " + path when a
  // write, sync or the final rename fails (the old file stays).
  Result<void> save(std::string_view path, const SaveOptions& options = {}) const;
  // IoError "Failed to open file for reading"; InvalidFormat "Invalid file
  // format" for a wrong magic or a truncated file, "Invalid file format: " +
  // what is wrong for a file that contradicts itself (an entry count other
  // than the bytes hold, a repeated id, a non-finite vector, a checksum that
  // does not match), and "Unsupported file version: " + version for a
  // version other than 1 and 0x101. Allocates no more than the file's size
  // warrants.
  static Result<FlatIndex> load(std::string_view path);

  std::uint32_t dimension() const { return dimension_; }
  DistanceMetric metric() const { return metric_; }
  // Number of stored entries.
  std::size_t size() const;

 private:
  const float* row(std::size_t position) const { return data_.data() + position * dimension_; }
  // search() with the lock held.
  std::vector<SearchResult> search_locked(VectorView query, std::size_t k) const;

  mutable std::shared_mutex lock_;  // guards the three containers below

  std::uint32_t dimension_;
  DistanceMetric metric_;
  std::vector<std::uint64_t> ids_;  // insertion order
  std::vector<float> data_;         // ids_.size() rows of dimension_ floats, parallel to ids_
  std::unordered_map<std::uint64_t, std::size_t> id_to_index_;
};

}  // namespace zel
