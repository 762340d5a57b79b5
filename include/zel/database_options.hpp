// The options and settings of a database, apart from the database itself
// (database.hpp): what it is built and opened with (DatabaseConfig,
// OpenOptions), the fixed names of its files (DatabasePaths), how a query
// searches (QueryOptions), how its index is rebuilt (RebuildOptions), and
// the small records it reports. Plain values, copied into every call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "zel/bm25_engine.hpp"
#include "zel/index_options.hpp"
#include "zel/metadata.hpp"
#include "zel/result.hpp"
#include "zel/vector.hpp"

namespace zel {

class FileSystem;  // zel/file_system.hpp: the seam every step of a commit goes through

// The fixed file names inside a database directory.
struct DatabasePaths {
  std::filesystem::path root;
  std::filesystem::path vectors_file;      // root / "vectors.bin"
  std::filesystem::path index_file;        // root / "index.hnsw"
  std::filesystem::path metadata_file;     // root / "metadata.jsonl"
  std::filesystem::path config_file;       // root / "config.json"
  std::filesystem::path texts_file;        // root / "texts.bin": the records' texts
  std::filesystem::path models_dir;        // root / "models"
  std::filesystem::path text_model_file;   // models_dir / "all-MiniLM-L6-v2.onnx" (read by the Python sentence encoder)
  std::filesystem::path image_model_file;  // models_dir / "clip-vit-b32.onnx" (reserved)
  std::filesystem::path projection_file;   // models_dir / "projection.bin" (see encoder.hpp)

  DatabasePaths() = default;
  explicit DatabasePaths(const std::filesystem::path& root_dir);

  // Whether "config.json" exists (any file type): what makes a directory a
  // database. The directory itself is not tested.
  bool exists() const;
  // Creates root, then models_dir, with missing parents. IoError carrying
  // the file-system exception's text when a directory cannot be created.
  Result<void> ensure_dirs() const;
};

// What a directory holds, as far as a database is concerned.
enum class DirectoryState : std::uint8_t {
  Free = 0,        // no such directory, or an empty one
  Database = 1,    // a database: it has "config.json"
  // Only what creating a database leaves when it is cut short before its
  // first commit (the lock file, an empty "models" directory, temporary and
  // pending files): a database may be created there.
  Unfinished = 2,
  Foreign = 3,     // anything else: not a place for a database
};

// Where a database keeps its vectors on disk.
enum class StorageLayout : std::uint8_t {
  // In "index.hnsw" and again in "vectors.bin", a memory-mapped file of
  // fixed-size slots written as each vector is added.
  VectorsFile = 0,
  // In "index.hnsw" alone: no "vectors.bin", so the files take about half
  // the space. Nothing is lost: the index file is what a database reads its
  // vectors from, and adds after the last commit are dropped on opening
  // under either layout.
  IndexOnly = 1,
};

// What a database is built from; copied into the database.
struct DatabaseConfig {
  std::filesystem::path path;
  std::uint32_t dimension = UNIFIED_DIM;
  DistanceMetric metric = DistanceMetric::Cosine;  // of a new index: init takes an existing one's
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
  // Open without writing anything (read at init): every write fails with
  // IoError "Database is open read-only"; the files may be on read-only media
  // or in a directory the process cannot write to. Takes no lock: a writer
  // may commit meanwhile (see refresh()).
  bool read_only = false;
  // Read-only databases (read at init): query_vector, query_text,
  // query_image, query_batch and search_batch first move to the newest
  // commit, as refresh() does (one read of "MANIFEST" when nothing changed).
  // A refresh that fails is logged at WARN and the query answers from the
  // commit the database holds. Look-ups, counts, listings and exports answer
  // from the commit in force without refreshing.
  bool refresh_before_query = false;
  // Writable databases (read at init): how long init waits, in milliseconds,
  // for a writer holding the directory's lock to release it; 0 fails at once.
  std::uint32_t lock_timeout_ms = 0;
  // How the index picks neighbours on every later insert. Kept in
  // "config.json" when it is not the default; an existing database changes
  // it with rebuild_index (RebuildOptions).
  NeighborSelection neighbor_selection = NeighborSelection::Nearest;
  // Kept in "config.json" when it is not the default. An existing database
  // moves to another layout with rebuild_index (RebuildOptions), which then
  // writes "vectors.bin" afresh or removes it.
  StorageLayout storage_layout = StorageLayout::VectorsFile;
  // How the index of a new database searches (see Quantization). A loaded
  // index keeps the quantization its file records; rebuild_index
  // (RebuildOptions) moves an existing database in or out of quantized
  // search. Kept in "config.json" ("quantization": "int8") when
  // it is not the default. A quantized index file holds the floats in a
  // block of its own that the database reads only to re-rank;
  // with StorageLayout::VectorsFile, opening reads them once to match
  // "vectors.bin", so IndexOnly is the layout that keeps memory low.
  Quantization quantization = Quantization::Float;
  // What a quantized index keeps of its floats (see RerankFloats), with the
  // same life as quantization: kept in "config.json" ("rerank_floats":
  // "float16" or "none") when it is not the default. Float16 and Omitted
  // need Quantization::Int8 and StorageLayout::IndexOnly (a vectors file
  // would hold the floats whole): init of a writer and rebuild_index
  // refuse other settings with InvalidArgument.
  RerankFloats rerank_floats = RerankFloats::Float32;
  // How the words of the records' texts are analysed and ranked when the
  // database stores its first text; a database that holds texts keeps the
  // settings it has ("texts.bin" records them) until reanalyse_words().
  hybrid::BM25Config words;
  // Every step of a commit is asked of it first (none: plain system calls);
  // see zel/file_system.hpp. Not kept in "config.json".
  std::shared_ptr<FileSystem> file_system;
};

// The text of "config.json" for `config`: its dimension, hnsw_m, metric and
// version 1, plus "neighbor_selection" ("diverse"), "storage_layout"
// ("index_only"), "quantization" ("int8") and "rerank_floats" ("float16",
// "none") when they are not the default;
// one member per line, keys sorted, no trailing newline.
std::string format_database_config(const DatabaseConfig& config);

// The configuration of the index a database with `config` creates when its
// directory holds no index file (seed 42, no replacing).
HnswConfig hnsw_config_for(const DatabaseConfig& config);

// Reads "config.json" from `in`: dimension, metric, hnsw_m,
// neighbor_selection, storage_layout, quantization and rerank_floats (each with its
// default when absent) over a default config whose path is `path`. Throws
// the JSON library's parse error for malformed JSON, its out_of_range error
// for a number beyond a double's range or a fractional dimension, metric or
// hnsw_m beyond its integer's range, and its type error for a non-object, a
// member of the wrong type or a neighbour selection, layout or quantization
// it does not know.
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
  // How asset_filter compares: byte for byte, or by symbol ignoring case.
  AssetMatch asset_match = AssetMatch::Exact;
  std::optional<std::string> bias_filter;   // after the search
  bool include_metadata = true;
  bool deduplicate_by_date = false;  // first (nearest) hit per date
  // Apply every filter above inside the search, whatever include_metadata
  // says, and return min(k, live records that pass) results, nearest first
  // (whatever ef_search is). Off: the filters work as described above and
  // a query may return fewer.
  bool complete_filters = false;
};

// How rebuild_index builds the new graph; each setting left unset keeps the
// database's own (config()). The settings given become the database's once
// the rebuilt index is committed, and are kept in "config.json" as
// DatabaseConfig says.
struct RebuildOptions {
  // How the index picks neighbours on this and every later insert.
  std::optional<NeighborSelection> neighbor_selection = std::nullopt;
  // Where the vectors are kept on disk: a move writes "vectors.bin" afresh
  // or removes it.
  std::optional<StorageLayout> storage_layout = std::nullopt;
  // How the index searches: into or out of 8-bit codes.
  std::optional<Quantization> quantization = std::nullopt;
  // What a quantized index keeps of its floats (see DatabaseConfig).
  std::optional<RerankFloats> rerank_floats = std::nullopt;
};

// How open_database opens: copied into the DatabaseConfig fields of the
// same names (see there).
struct OpenOptions {
  bool read_only = false;
  bool refresh_before_query = false;
  std::uint32_t lock_timeout_ms = 0;
  std::shared_ptr<FileSystem> file_system;
};

// What VectorDatabase::words_stats reports: records with a text, and the
// distinct terms their words hold.
struct WordsStats {
  std::uint64_t texts = 0;
  std::uint64_t indexed = 0;  // texts with at least one word to search by
  std::uint64_t terms = 0;
  hybrid::BM25Config config;  // how the words are analysed
};

}  // namespace zel
