// The HNSW index: an in-memory hierarchical navigable small-world graph over
// fixed-dimension float vectors under caller-chosen 64-bit ids, with its
// binary file ("index.hnsw" in a database directory). In memory a node's
// neighbour lists hold 32-bit node positions, followed without an id
// look-up; the file holds the ids, so its bytes do not depend on that.
//
// Thread safety: one reader-writer lock per index. Searches, look-ups, stats
// and save share it; add, remove and resize take it exclusively. Every
// method may be called from several threads at once. A parallel add_rows
// links its nodes under the shared lock with per-node locks on the
// neighbour lists, so searches go on meanwhile (reading the lists under
// those locks only while it runs); other writers wait for it.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zel/index_options.hpp"
#include "zel/result.hpp"
#include "zel/save_options.hpp"
#include "zel/search.hpp"
#include "zel/vector.hpp"

namespace zel {

namespace detail {
struct MappedIndex;
}  // namespace detail

class HnswIndex {
 public:
  // An empty index; `config.m` below 2 is raised to 2.
  explicit HnswIndex(const HnswConfig& config);
  ~HnswIndex();
  // A moved-from index may only be destroyed or assigned to.
  HnswIndex(HnswIndex&& other) noexcept;
  HnswIndex& operator=(HnswIndex&& other) noexcept;
  HnswIndex(const HnswIndex&) = delete;
  HnswIndex& operator=(const HnswIndex&) = delete;

  // Inserts a copy of `vector` under `id`. Errors: DimensionMismatch,
  // InvalidArgument (a vector that is not finite, see is_finite_vector, or
  // beyond half precision in the RerankFloats::Float16 form), CapacityExceeded (live elements reached max_elements), DuplicateId (id
  // present and allow_replace off). A failed add changes nothing.
  Result<void> add(std::uint64_t id, VectorView vector);
  // add(ids[i], vectors[i]) in order; stops at and returns the first error
  // (earlier elements stay). InvalidArgument when the spans differ in length.
  Result<void> add_batch(std::span<const std::uint64_t> ids, std::span<const Vector> vectors);
  // Inserts ids.size() vectors, `rows` holding them one after another
  // (ids.size() x dimension floats), on `threads` threads (0: one per
  // core). Everything is checked first and nothing is stored on an error:
  // InvalidArgument for a negative thread count or a row count other than
  // ids.size(); InvalidData "Failed at index i: ..." for a vector that is
  // not finite (or has no half form, see add) or an id that is present or repeats in the batch (unless
  // allow_replace); CapacityExceeded when the batch does not fit. One
  // thread (or allow_replace) is add() in order, the same graph to the bit,
  // searches running between rows. More threads link the nodes in parallel
  // (levels drawn in order, as add would; the links depend on timing) while
  // searches go on; the nodes count in size() once the call returns.
  Result<void> add_rows(std::span<const std::uint64_t> ids, std::span<const float> rows, int threads);
  // Removes `id`; its node stays as a tombstone. NotFound when absent.
  Result<void> remove(std::uint64_t id);
  // Sets the capacity. InvalidArgument when below the live element count.
  Result<void> resize(std::size_t new_capacity);
  // Kept for callers that ask for maintenance; changes nothing.
  void optimize();
  IndexStats stats() const;

  // Up to min(k, ef_search) nearest live ids, nearest first (ties by
  // ascending id). A query of another dimension or that is not finite
  // (is_finite_vector), k = 0 or an empty index gives an empty list.
  std::vector<SearchResult> search(VectorView query, std::size_t k) const;
  // search() with a search list of `ef` for this call only (ef_search is
  // left as it is), so a batch of searches cannot see it change midway.
  std::vector<SearchResult> search(VectorView query, std::size_t k, std::size_t ef) const;
  // search(query, 3 x k) filtered by `filter` (called without the lock held,
  // once per examined hit, in result order), cut to k.
  std::vector<SearchResult> search_filtered(VectorView query, std::size_t k,
                                            const std::function<bool(std::uint64_t)>& filter) const;
  // search_filtered with a search list of `ef` for this call only.
  std::vector<SearchResult> search_filtered(VectorView query, std::size_t k, std::size_t ef,
                                            const std::function<bool(std::uint64_t)>& filter) const;
  // The `ef` nearest live ids that `match` accepts, nearest first (ties by
  // ascending id). The search walks through every live node but admits only
  // accepted ones to its result list, so it widens until it holds `ef`
  // matches or has reached every node it can: fewer than `ef` results means
  // the reachable graph holds no more. `match` is called with the index's
  // shared lock held, at most once per visited node. A query of another
  // dimension or ef = 0 gives an empty list.
  std::vector<SearchResult> search_matching(VectorView query, std::size_t ef,
                                            const std::function<bool(std::uint64_t)>& match) const;
  // The distance from `query` to each live id of `ids`, in the given order;
  // ids that are not live are left out (an exact scan of a chosen set). A
  // query of another dimension gives an empty list.
  std::vector<SearchResult> distances_to(VectorView query, std::span<const std::uint64_t> ids) const;
  // ef_search of all later searches; safe while other threads search.
  void set_ef_search(std::size_t ef);
  // The ef_search in force (no lock taken).
  std::size_t ef_search() const;
  // The rule of all later inserts (a loaded index starts with Nearest).
  // Takes the lock exclusively.
  void set_neighbor_selection(NeighborSelection selection);

  // Adds minus removals. Without allow_replace that is the number of live
  // ids; with it, an add that replaces an id counts again, so it can exceed them.
  std::uint64_t size() const;
  // Whether `id` is live (false for removed ids).
  bool contains(std::uint64_t id) const;
  // A copy of the live vector stored under `id`, or nothing.
  std::optional<Vector> get_vector(std::uint64_t id) const;
  // compute_distance(v, stored vector of id, metric); the largest finite
  // float when `id` is not live.
  float distance_to_node(VectorView v, std::uint64_t id) const;
  // A copy of the configuration in force (current ef_search, capacity and
  // neighbour selection).
  HnswConfig config() const;
  // Counts the successful add and remove calls since construction or load,
  // so a caller can tell whether the index changed between two looks.
  std::uint64_t changes() const;

  // A new index with this one's configuration but `selection`, holding the
  // live vectors inserted afresh in ascending id order: removed nodes and
  // their links are gone. Holds the shared lock while it builds, so searches
  // go on meanwhile. Errors: those of add (none for a consistent index).
  Result<HnswIndex> rebuilt(NeighborSelection selection) const;
  // rebuilt(selection) into an index of `quantization`: how an index moves
  // in or out of quantized search.
  Result<HnswIndex> rebuilt(NeighborSelection selection, Quantization quantization) const;
  // rebuilt(selection, quantization) keeping `rerank_floats` of the floats.
  // The vectors are those the index holds: out of the Float16 form, the
  // rounded ones; out of Omitted, the loaded nodes' decoded codes.
  // InvalidArgument when a vector has no half form and Float16 is asked for.
  Result<HnswIndex> rebuilt(NeighborSelection selection, Quantization quantization,
                            RerankFloats rerank_floats) const;

  // Writes the index file (version 2, live nodes only, or 3 for a quantized
  // index: its range, the nodes, then their floats in one block; 4 for a
  // quantized index in the Float16 form, a block of halves, or Omitted, a
  // block of codes; 0x100 set
  // in the version, the same followed by an XXH3-64 of every byte before
  // it, when options.checksum is set) by atomic replacement. Errors:
  // IoError when the file cannot be created or written.
  Result<void> save(std::string_view path, const SaveOptions& options = {}) const;
  // Reads an index file (version 1, 2, 3, 4, 0x102, 0x103 or 0x104). Errors: IoError (cannot open),
  // InvalidFormat: "Invalid file format" for a wrong magic or any content the
  // file cannot hold; "Invalid file format: " + what is wrong when the
  // header contradicts the nodes (element count, max level, entry point,
  // m < 2, ef_search 0), a quantizer range is not finite or inverted, an id
  // repeats, a vector is not finite, a list is longer than its level allows,
  // bytes follow the last node or the checksum differs; "Unsupported file
  // version: N". A quantized file is mapped and kept (see Quantization).
  static Result<HnswIndex> load(std::string_view path);
  // load() of the `size` bytes that `in` holds from its current position
  // (for a file already open, such as one checked against a manifest on the
  // bytes it is read from). The same InvalidFormat errors.
  static Result<HnswIndex> load(std::istream& in, std::uint64_t size);

 private:
  struct Impl;
  // The library's loader of an index file it has mapped itself.
  friend struct detail::MappedIndex;
  explicit HnswIndex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zel
