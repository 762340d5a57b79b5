// The database facade: one directory holding a configuration file, a vectors
// file, an HNSW index file and a metadata file, kept in step by one
// `VectorDatabase` under one reader-writer lock.
//
// Ids are assigned by the database from 1 upwards and are the same in the
// index, the vector store and the metadata store. A `VectorDatabase` is safe
// to share between threads once `init` has succeeded: writes take its lock
// exclusively, reads take it shared. Every operation on a database that is
// not ready (never initialised, failed `init`, moved from) fails with
// IoError "Database not initialized"; operations that return no Result
// answer empty or zero instead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zel/detail/fair_shared_mutex.hpp"
#include "zel/hnsw_index.hpp"
#include "zel/metadata.hpp"
#include "zel/result.hpp"
#include "zel/search.hpp"
#include "zel/vector.hpp"

namespace zel {

class VectorStore;
class MetadataStore;

// The fixed file names inside a database directory.
struct DatabasePaths {
  std::filesystem::path root;
  std::filesystem::path vectors_file;      // root / "vectors.bin"
  std::filesystem::path index_file;        // root / "index.hnsw"
  std::filesystem::path metadata_file;     // root / "metadata.jsonl"
  std::filesystem::path config_file;       // root / "config.json"
  std::filesystem::path models_dir;        // root / "models"
  std::filesystem::path text_model_file;   // models_dir / "all-MiniLM-L6-v2.onnx" (reserved)
  std::filesystem::path image_model_file;  // models_dir / "clip-vit-b32.onnx" (reserved)
  std::filesystem::path projection_file;   // models_dir / "projection.bin" (reserved)

  DatabasePaths() = default;
  explicit DatabasePaths(const std::filesystem::path& root_dir);

  // Whether "config.json" exists (any file type): what makes a directory a
  // database. The directory itself is not tested.
  bool exists() const;
  // Creates root, then models_dir, with missing parents. IoError carrying
  // the file-system exception's text when a directory cannot be created.
  Result<void> ensure_dirs() const;
};

// What a database is built from; copied into the database.
struct DatabaseConfig {
  std::filesystem::path path;
  std::uint32_t dimension = UNIFIED_DIM;
  DistanceMetric metric = DistanceMetric::Cosine;
  std::uint64_t hnsw_m = 16;
  std::uint64_t hnsw_ef_construction = 200;
  std::uint64_t hnsw_ef_search = 50;
  std::uint64_t max_elements = 1000000;
  std::string text_model_path;   // no effect
  std::string image_model_path;  // no effect
  std::string vocab_path;        // no effect
  std::int32_t num_threads = 0;  // no effect
  bool memory_only = false;      // no effect
  bool auto_sync = true;         // no effect: nothing syncs on its own
  // How the index picks neighbours on every later insert (and on
  // rebuild_index). Kept in "config.json" when it is not the default.
  NeighborSelection neighbor_selection = NeighborSelection::Nearest;
};

// The text of "config.json" for `config`: its dimension, hnsw_m, metric and
// version 1, plus "neighbor_selection" ("diverse") when it is not the
// default; one member per line, keys sorted, no trailing newline.
std::string format_database_config(const DatabaseConfig& config);

// The configuration of the index a database with `config` creates when its
// directory holds no index file (seed 42, no replacing).
HnswConfig hnsw_config_for(const DatabaseConfig& config);

// Reads "config.json" from `in`: dimension, metric, hnsw_m and
// neighbor_selection (each with its default when absent) over a default
// config whose path is `path`. Throws the JSON library's parse error for
// malformed JSON and its type error for a non-object, a member of the wrong
// type or a neighbour selection it does not know.
DatabaseConfig read_database_config(std::istream& in, const std::filesystem::path& path);

// Per-call options of add_text and add_image; nothing reads them yet.
struct IngestOptions {
  bool overwrite = false;
  bool extract_market_data = true;
  std::optional<std::string> date_override;
  std::uint64_t chunk_size = 0;
  std::optional<std::string> asset_override;
};

// How query_vector searches and filters.
struct QueryOptions {
  std::uint64_t k = 10;
  // Non-zero: the search list size to install (it stays for later queries).
  std::uint64_t ef_search = 0;
  // Applied during the search (exact matches).
  std::optional<DocumentType> type_filter;
  std::optional<std::string> date_filter;
  // Applied after the search, only when include_metadata is set. Dates
  // compare byte-wise; both bounds are inclusive.
  std::optional<std::string> date_from;
  std::optional<std::string> date_to;
  std::optional<std::string> asset_filter;  // during the search
  std::optional<std::string> bias_filter;   // after the search
  bool include_metadata = true;
  bool deduplicate_by_date = false;  // first (nearest) hit per date
  // Apply every filter above inside the search, whatever include_metadata
  // says, and return min(k, live records that pass) results, nearest first
  // (whatever ef_search is). Off: the filters work as described above and
  // a query may return fewer.
  bool complete_filters = false;
};

// One query hit. `metadata` is empty when it was not requested or the id has
// no record.
struct QueryResult {
  std::uint64_t id = 0;
  float distance = 0.0f;
  float score = 0.0f;  // 1 - distance, for every metric
  std::optional<Metadata> metadata;
};

class VectorDatabase {
 public:
  // Copies `config`; opens nothing. The object is not ready until init().
  explicit VectorDatabase(const DatabaseConfig& config);
  // Syncs a ready database (result ignored); never throws.
  ~VectorDatabase();
  // The moved-to object has its own fresh lock; the source is left not
  // ready, without components. Not thread-safe against use of either object.
  VectorDatabase(VectorDatabase&& other) noexcept;
  // Syncs a ready target first (result ignored).
  VectorDatabase& operator=(VectorDatabase&& other) noexcept;
  VectorDatabase(const VectorDatabase&) = delete;
  VectorDatabase& operator=(const VectorDatabase&) = delete;

  // Creates the directories, loads "index.hnsw" (or makes an empty index),
  // opens "vectors.bin" and "metadata.jsonl", starts the id counter above
  // every id in use and rewrites "config.json" (atomically; a failure to
  // write it is not reported). Returns the failing component's error unchanged (IoError, InvalidFormat,
  // DimensionMismatch, ...); the database is then not ready. A ready
  // database is synced before it is re-initialised. Not thread-safe against
  // other calls on the same object.
  Result<void> init();
  bool is_ready() const { return ready_; }
  // The configuration copy; changes through it change the database's copy.
  DatabaseConfig& config() { return config_; }
  const DatabaseConfig& config() const { return config_; }
  const DatabasePaths& paths() const { return paths_; }
  // Returns the counter and advances it. The caller holds the exclusive lock.
  std::uint64_t next_id();

  // Stores `vector` with a copy of `metadata` under a new id and returns the
  // id (the record's own id field is ignored). DimensionMismatch "Dimension
  // mismatch" before any id is drawn; InvalidData for a record that cannot be
  // stored (not UTF-8); the index's DuplicateId / CapacityExceeded; storage
  // errors. A failed add leaves nothing behind but the consumed id. The
  // first write (add, remove, compact) after opening an existing database
  // also tells the vectors file which slots hold the live ids, reading each
  // indexed vector once. Exclusive lock.
  Result<std::uint64_t> add_vector(VectorView vector, const Metadata& metadata);
  // Need an embedding model this build lacks: always NotImplemented.
  Result<std::uint64_t> add_text(std::string_view text, const Metadata& metadata,
                                 const IngestOptions& options = {});
  Result<std::uint64_t> add_text(std::string_view text, DocumentType type, std::string_view date,
                                 const IngestOptions& options = {});
  Result<std::uint64_t> add_image(const std::filesystem::path& path, const Metadata& metadata,
                                  const IngestOptions& options = {});
  Result<std::uint64_t> add_image(const std::filesystem::path& path, const IngestOptions& options = {});
  // One add per element, in order. InvalidArgument when the lengths differ;
  // InvalidData "Failed at index i: ..." at the first failing element
  // (earlier elements stay stored).
  Result<std::vector<std::uint64_t>> add_texts(std::span<const std::string> texts,
                                               std::span<const Metadata> metadatas);
  Result<std::vector<std::uint64_t>> add_images(std::span<const std::filesystem::path> paths,
                                                std::span<const Metadata> metadatas);

  // Replaces the record of `id` (stored with its id field set to `id`).
  // NotFound when `id` is not stored; InvalidData when the record is not
  // UTF-8. Takes effect in the file at the next sync. Exclusive lock.
  Result<void> update_metadata(std::uint64_t id, const Metadata& metadata);
  // Removes `id` from the index, the vector store and the metadata store.
  // NotFound "Vector ID not found" when the index does not hold it.
  // Exclusive lock.
  Result<void> remove(std::uint64_t id);
  // Writes the index file and the metadata file (each replaced atomically)
  // and flushes the vectors mapping; returns the first failure. Exclusive
  // lock.
  Result<void> sync();
  // Moves vectors down into freed slots of the vectors file. Exclusive lock.
  Result<void> compact();
  // Builds a new graph from the live vectors in id order, with the index's
  // parameters and seed and config().neighbor_selection, dropping every
  // removed node; then swaps it in, syncs, and rewrites "config.json" (so
  // this is how a database moves to another neighbour selection). The build
  // holds the lock shared, so queries go on meanwhile; the swap holds it
  // exclusively (if a write came in between, the build is redone under it).
  // On any failure the old index stays in force and "config.json" gets its
  // old text back; returns the failing step's error (IoError from the
  // sync). Should the sync fail after writing the index file (at the
  // vectors or metadata step), that file already holds the new graph of the
  // same vectors. Needs memory for a second index while it runs.
  Result<void> rebuild_index();
  // The index's maintenance hook (currently does nothing). Exclusive lock.
  void optimize();
  // Live vectors in the index. Shared lock.
  std::uint64_t size() const;
  // The index's statistics. Shared lock.
  IndexStats stats() const;

  // Up to options.k hits, nearest first. DimensionMismatch "Query dimension
  // mismatch" for a query of the wrong length. With complete_filters, the
  // query either scans the matching records exactly (when the metadata
  // indexes say few match) or runs a graph search that only admits matches.
  // Shared lock; safe to call from several threads at once.
  Result<std::vector<QueryResult>> query_vector(VectorView query, const QueryOptions& options = {});
  // Need an embedding model this build lacks: always NotImplemented.
  Result<std::vector<QueryResult>> query_text(std::string_view text, const QueryOptions& options = {});
  Result<std::vector<QueryResult>> query_image(const std::filesystem::path& path,
                                               const QueryOptions& options = {});
  // Turns index hits into results: metadata, date range, bias, one per
  // date, at most options.k. The caller holds the lock (shared or more).
  std::vector<QueryResult> apply_filters(const std::vector<SearchResult>& hits,
                                         const QueryOptions& options) const;

  // Look-ups, each under the shared lock; every result is a copy.
  std::optional<Vector> get_vector(std::uint64_t id) const;
  std::optional<Metadata> get_metadata(std::uint64_t id) const;
  std::vector<Metadata> find_by_date(std::string_view date) const;
  std::vector<Metadata> find_by_type(DocumentType type) const;
  std::vector<Metadata> find_by_asset(std::string_view asset) const;
  std::uint64_t count_by_type(DocumentType type) const;
  // Removes every record dated `date`, each under its own exclusive lock
  // (not atomic); returns how many were removed.
  Result<std::uint64_t> remove_by_date(std::string_view date);

  // Distinct non-empty dates, ascending. Shared lock.
  std::vector<std::string> all_dates() const;
  // Writes one JSON line per record to `output`. IoError "Failed to create
  // output file" when it cannot be created or is one of the database's own
  // files; IoError "Failed to write file: <output>" when a write fails.
  // Shared lock.
  Result<void> export_training_data(const std::filesystem::path& output) const;

 private:
  // Syncs with the exclusive lock already held.
  Result<void> sync_locked();
  // The index hits of a complete_filters query. The caller holds the lock.
  std::vector<SearchResult> search_complete(VectorView query, const QueryOptions& options) const;
  // Swaps `fresh` in and persists it; puts the old index back on failure.
  // The exclusive lock is held.
  Result<void> install_rebuilt(std::unique_ptr<HnswIndex> fresh);
  // Tells a reopened vector store which live ids its slots hold; once per
  // init, before the first write. The exclusive lock is held.
  Result<void> bind_vector_slots();
  void reset() noexcept;

  DatabaseConfig config_;
  DatabasePaths paths_;
  // The three components, the counter and the flag are guarded by lock_;
  // init and the moves run before or after the object is shared.
  std::unique_ptr<HnswIndex> index_;
  std::unique_ptr<VectorStore> vectors_;
  std::unique_ptr<MetadataStore> metadata_;
  std::uint64_t next_id_ = 1;
  bool ready_ = false;
  bool slots_bound_ = false;
  mutable detail::FairSharedMutex lock_;
};

// Opens the database whose "config.json" is in `path`. IoError "Database not
// found at path" without one, "Failed to read config file" when it cannot be
// read; init's error otherwise. A malformed "config.json" throws the JSON
// library's exception.
Result<VectorDatabase> open_database(const std::filesystem::path& path);

// Opens or creates a database at `path` with the default settings
// (dimension 512, Cosine); init's error on failure.
Result<VectorDatabase> create_bellwether_db(const std::filesystem::path& path);

}  // namespace zel
