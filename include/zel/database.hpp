// The database facade: one directory holding a configuration file, a vectors
// file, an HNSW index file and a metadata file, kept in step by one
// `VectorDatabase` under one reader-writer lock.
//
// Ids are assigned by the database from 1 upwards and are the same in the
// index, the vector store and the metadata store. A `VectorDatabase` is safe
// to share between threads once `init` has succeeded: writes take its lock
// exclusively, reads take it shared. A call that finds the database closed
// by another thread (close, init) fails as on one that is not ready. Every
// operation on a database that is not ready (never initialised, failed
// `init`, moved from, closed) fails with IoError "Database not initialized";
// operations that return no Result answer empty or zero instead.
//
// Durability: `sync` commits the index, metadata and configuration files,
// the records' texts ("texts.bin", once any record has one) and the
// caller's own files (set_user_file) together: a crash or failure at any
// point leaves the previous commit whole, recorded with each file's size
// and checksum in "MANIFEST" and checked on every open. Every step of a
// commit goes through DatabaseConfig::file_system when one is set.
//
// Texts and words: a record may carry a text (add_vectors with texts). The
// database keeps it in its commit and indexes its words (BM25): search_words
// finds records by their words, on exactly the texts of the commit the
// database holds, and text() gives each back. A database without texts
// keeps the files it always had, byte for byte. Adds after the last commit reach "metadata.jsonl"
// at once, but opening drops them (their vectors never reached a committed
// index) and logs how many. A database with nothing changed since its last
// commit writes nothing on sync, close or destruction.
//
// One writer and any number of readers, across processes, none waiting on
// another. The writer holds an advisory lock on the file "LOCK" (released by
// the system if the process dies; a child forked while it is held shares
// it): a second writer, in any process, is refused (or waits, see
// DatabaseConfig::lock_timeout_ms). A read-only database takes no lock and
// writes nothing: it reads one commit (index, records and configuration of
// one manifest) into memory, checked against the manifest on the very bytes
// it reads, and holds no file open afterwards. A commit replaces files by
// renaming new ones over them, so a reader opening in the middle of one
// reads the commit before it or the commit itself, never a mix. A reader
// answers from its commit until it moves to the newest one, only when asked:
// refresh(), or DatabaseConfig::refresh_before_query. It never reads
// "vectors.bin", which the writer changes in place. The directory must be on
// a local file system (see the README: flock, rename and mmap semantics).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zel/bm25_engine.hpp"
#include "zel/database_options.hpp"
#include "zel/index_options.hpp"
#include "zel/metadata.hpp"
#include "zel/query_result.hpp"
#include "zel/result.hpp"
#include "zel/search.hpp"
#include "zel/vector.hpp"

namespace zel {

class TextEncoder;   // zel/encoder.hpp
class ImageEncoder;  // zel/encoder.hpp

// The state of `path`; Foreign also when it is not a directory.
DirectoryState directory_state(const std::filesystem::path& path);

class VectorDatabase {
 public:
  // Copies `config`; opens nothing. The object is not ready until init().
  explicit VectorDatabase(const DatabaseConfig& config);
  // Syncs a ready writable database; a failed sync is logged at ERROR (the
  // previous commit stays whole). Never throws.
  ~VectorDatabase();
  // The source is left not ready, as a database that was never
  // initialised (every call answers "Database not initialized"); it may be
  // assigned to or destroyed. Not thread-safe against use of either object.
  VectorDatabase(VectorDatabase&& other) noexcept;
  // Syncs a ready target first (a failure is logged, as in the destructor).
  VectorDatabase& operator=(VectorDatabase&& other) noexcept;
  VectorDatabase(const VectorDatabase&) = delete;
  VectorDatabase& operator=(const VectorDatabase&) = delete;

  // Writable: takes the directory's lock (Locked "Database is locked by
  // another process", IoError "Database is already open for writing in this
  // process", after waiting up to config().lock_timeout_ms), creates the
  // directories, finishes or discards a commit cut short, checks every
  // committed file against the manifest (InvalidFormat "Checksum mismatch in
  // file: <path>", IoError "Committed file missing: <path>"), loads
  // "index.hnsw" (or makes an empty index), opens "vectors.bin" and
  // "metadata.jsonl", drops the records added after the last commit, starts
  // the id counter above every id ever handed out and rewrites "config.json"
  // when it differs (a failure to write it is not reported).
  // Read-only: takes no lock, writes nothing, reads the last commit into
  // memory with the same checks, starting over while commits move on under
  // it (IoError "Database files kept changing while a commit was read" after
  // 100 of them); DimensionMismatch when the index's dimension differs from
  // config().dimension. Either way returns the failing component's error
  // unchanged (IoError, NoSpace, InvalidFormat, DimensionMismatch, ...); the database
  // is then not ready and holds no lock. A ready database is synced before
  // it is re-initialised, and its encoders are detached. Not thread-safe
  // against other calls on the same object.
  Result<void> init();
  // Whether init() has succeeded (and close, discard or a move has not
  // happened since).
  bool is_ready() const;
  // The configuration copy, valid as long as the database. After init it
  // also tells what the database found: the metric of an existing index,
  // the settings rebuild_index moved it to. A moved-from database answers
  // the defaults.
  const DatabaseConfig& config() const;
  // The same copy, writable: changes through it change the database's copy
  // with no lock, so only before init or with no other thread using the
  // database. Ask for another neighbour selection, layout or quantization
  // with rebuild_index(RebuildOptions) instead.
  [[deprecated("read through a const reference; ask rebuild_index(RebuildOptions) for another index")]]
  DatabaseConfig& config();
  const DatabasePaths& paths() const;
  // Returns the counter and advances it, under the exclusive lock;
  // NO_IDS_LEFT (0, never an id it hands out) once the top 64-bit id has
  // been drawn, and from then on. An id drawn here is lost to the adds.
  [[deprecated("ids are drawn by the adds themselves")]] std::uint64_t next_id();
  static constexpr std::uint64_t NO_IDS_LEFT = 0;

  // Stores `vector` with a copy of `metadata` under a new id and returns the
  // id (the record's own id field is ignored). DimensionMismatch "Dimension
  // mismatch" and InvalidArgument for a vector that is not finite (NaN,
  // infinity, a squared norm that overflows: see is_finite_vector) before any
  // id is drawn; InvalidData for a record that cannot be stored (not UTF-8);
  // CapacityExceeded "No vector IDs left..." once the top id has been drawn;
  // the index's DuplicateId / CapacityExceeded; storage errors. A failed
  // add leaves nothing behind but the consumed id. The first write (add,
  // remove, compact) after opening an existing database also tells the
  // vectors file which slots hold the live ids, reading each indexed vector
  // once. Exclusive lock.
  Result<std::uint64_t> add_vector(VectorView vector, const Metadata& metadata);
  // Stores the rows of `vectors` (n x dim floats, one vector after another)
  // with copies of `metadatas` (n records, or none for empty records) under
  // n new ids, returned in row order. `threads`: 0 = one per core; 1 = the
  // calling thread, and then the ids, the graph and every saved byte are
  // those of add_vector called row by row; more link the rows into the
  // index in parallel. Everything is checked before anything is stored:
  // InvalidArgument for a negative thread count or a metadata count other
  // than 0 or n; DimensionMismatch "Dimension mismatch" when dim differs from
  // the database's or the float count is not a multiple of it; InvalidData
  // "Failed at index i: ..." for a row that is not finite or a record that
  // cannot be stored. A batch that fails later (capacity, storage) stores
  // none of its rows (the ids stay consumed) and returns the error, wrapped
  // as "Failed at index i: ..." (with the step's own code: IoError, NoSpace)
  // when a storage step failed at row i. The records reach "metadata.jsonl"
  // in one write. Exclusive lock for the whole batch.
  Result<std::vector<std::uint64_t>> add_vectors(std::span<const float> vectors, std::uint32_t dim,
                                                 std::span<const Metadata> metadatas, int threads = 1);
  // add_vectors, each row also keeping `texts[i]` (one per row; InvalidArgument
  // "Vectors and texts arrays must have the same size" otherwise): the text
  // comes back from text() and its words are found by search_words. The
  // rows, records and texts are stored together or not at all: a text the
  // texts file cannot take (IoError with the cause; NoSpace on a full disk) undoes
  // the batch.
  Result<std::vector<std::uint64_t>> add_vectors(std::span<const float> vectors, std::uint32_t dim,
                                                 std::span<const Metadata> metadatas,
                                                 std::span<const std::string> texts, int threads = 1);
  // Gives stored records texts (replacing what they had). NotFound "Vector
  // ID not found" for an id that is not stored (nothing changes then);
  // InvalidArgument "Texts and ids arrays must have the same size"; IoError
  // as add_vectors. Exclusive lock.
  Result<void> set_texts(std::span<const std::uint64_t> ids, std::span<const std::string> texts);
  // Attach `encoder` for add_text, add_texts and query_text (and so for
  // the ingest of journals and reports), or for add_image, add_images and
  // query_image (charts); nullptr detaches. An encoder whose dimension
  // differs from the database's gets a projection, read from or added to
  // models/projection.bin (see encoder.hpp). IoError "Database not
  // initialized" before init; InvalidArgument "Encoder dimension must be
  // positive"; the projection file's errors (the previous encoder then
  // stays). An encoder stays attached until replaced, detached, the next
  // init() or the end of the database. Safe while other threads add and
  // query: calls already encoding finish with the encoder they began with.
  Result<void> set_text_encoder(std::shared_ptr<TextEncoder> encoder);
  Result<void> set_image_encoder(std::shared_ptr<ImageEncoder> encoder);
  // The attached encoders, or nullptr.
  std::shared_ptr<TextEncoder> text_encoder() const;
  std::shared_ptr<ImageEncoder> image_encoder() const;

  // Encode the text (the image file) with the attached encoder and store
  // the vector as add_vector does, returning its id. Without an encoder:
  // NotImplemented "Text encoding requires ONNX Runtime
  // (ZEL_USE_ONNX_RUNTIME)" ("Image encoding ..."), nothing stored. With
  // one: the encoder's own error or a failed check of its output (see
  // encoder.hpp), then add_vector's errors; nothing is stored on failure.
  // The encoder runs outside the database lock. `options` is not read.
  Result<std::uint64_t> add_text(std::string_view text, const Metadata& metadata,
                                 const IngestOptions& options = {});
  // A record of `type` and `date` with both time stamps = now.
  Result<std::uint64_t> add_text(std::string_view text, DocumentType type, std::string_view date,
                                 const IngestOptions& options = {});
  Result<std::uint64_t> add_image(const std::filesystem::path& path, const Metadata& metadata,
                                  const IngestOptions& options = {});
  // The record chart_record(path) makes (zel/metadata.hpp): asset and date
  // from the names, no content hash.
  Result<std::uint64_t> add_image(const std::filesystem::path& path, const IngestOptions& options = {});
  // The vectors add_texts would store for `texts` (and query_text would
  // search with): the attached encoder's output, checked and projected to
  // the database's dimension, one per text in order; nothing is stored.
  // A writable database saves a new projection first (models/projection.bin).
  // Without an encoder NotImplemented "Text encoding requires ONNX Runtime
  // (ZEL_USE_ONNX_RUNTIME)"; the encoder's errors and failed checks as for
  // add_text. The encoder runs outside the database lock.
  Result<std::vector<Vector>> embed_texts(std::span<const std::string> texts);
  // The vectors add_texts would store for `rows` (n x dim floats) of the
  // attached text encoder's output computed elsewhere (by copies of the
  // encoder in other processes or machines): checked as that output is
  // (dim = the encoder's dimension, finite values), then projected to the
  // database's dimension. A writable database saves a new projection
  // first. NotImplemented as embed_texts without an encoder; the check's
  // DimensionMismatch or InvalidData otherwise.
  Result<std::vector<Vector>> from_text_encoder(std::span<const float> rows, std::uint32_t dim);
  // InvalidArgument when the lengths differ. Without an encoder: one add
  // per element, so a non-empty batch fails with InvalidData "Failed at
  // index 0: ..." (an empty one gives an empty list). With one: every
  // record is checked (InvalidData "Failed at index i: ..."), the whole
  // batch is encoded in one call (its errors unchanged), then each vector
  // is added under its own exclusive lock; an add that fails removes the
  // batch's earlier ids again and returns "Failed at index i: ...". So the
  // ids come back in input order and a failed batch stores nothing.
  Result<std::vector<std::uint64_t>> add_texts(std::span<const std::string> texts,
                                               std::span<const Metadata> metadatas);
  Result<std::vector<std::uint64_t>> add_images(std::span<const std::filesystem::path> paths,
                                                std::span<const Metadata> metadatas);

  // Replaces the record of `id` (stored with its id field set to `id`).
  // NotFound when `id` is not stored; InvalidData when the record is not
  // UTF-8. Takes effect in the file at the next sync. Exclusive lock.
  Result<void> update_metadata(std::uint64_t id, const Metadata& metadata);
  // Removes `id` from the index, the vector store and the metadata store,
  // and its text. NotFound "Vector ID not found" when the index does not
  // hold it. Exclusive lock.
  Result<void> remove(std::uint64_t id);
  // Keeps `bytes` as the file `name` of the database, committed at the next
  // sync with everything else and read back by user_file() (a reader: from
  // the commit it holds). For a caller's own settings: small files, held in
  // memory. InvalidArgument "A database file name holds ..." for a name
  // that is not 1 to 64 of [A-Za-z0-9._-], is one of the database's own or
  // ends in ".pending" or ".tmp". Exclusive lock.
  Result<void> set_user_file(std::string_view name, std::string bytes);
  // The bytes of the file `name` as set_user_file left them; nothing when
  // there is none. Shared lock.
  std::optional<std::string> user_file(std::string_view name) const;
  // Commits: writes the index file and (when changed) the metadata file
  // beside the current ones, flushes the vectors mapping, then makes them
  // current by replacing the manifest. Writes nothing when nothing changed
  // since the last commit (no add, remove, update or compact). Returns the
  // first failure (IoError; NoSpace when the disk is full), the previous
  // commit then still whole; IoError "Database is open read-only".
  // Exclusive lock.
  Result<void> sync();
  // Syncs a writable database and releases it (files, lock): it is then not
  // ready. On failure the database stays open and ready, so the caller may
  // retry. Closing a database that is not ready does nothing. Not
  // thread-safe against other calls on the same object (like the moves).
  Result<void> close();
  // Releases the database (files, lock) without committing: whatever
  // changed since the last commit is lost, and the last commit stays
  // whole. For a writer whose commit cannot be made (a full disk, say) that
  // must let the directory go. Not thread-safe against other calls on the
  // same object (like close).
  void discard() noexcept;
  // A read-only database moves to the newest commit: true when it moved,
  // false when it already held it (one read of "MANIFEST"). The commit is
  // read without the database lock, so queries on other threads go on
  // meanwhile; it is swapped in under the exclusive lock, so every query
  // runs wholly on one commit. On failure the database keeps the commit it
  // held and returns the error (init's errors for a read-only database;
  // IoError "Database was removed or replaced: <path>" when the directory
  // was deleted, or made anew by another database, since it was opened).
  // A writable database holds the newest commit, its own: false. IoError
  // "Database not initialized". Safe from several threads (refreshes run one
  // at a time), not against close or init.
  Result<bool> refresh();
  // Moves vectors down into freed slots of the vectors file (nothing to do
  // under StorageLayout::IndexOnly). Exclusive lock.
  Result<void> compact();
  // Builds a new graph from the live vectors in id order, with the index's
  // parameters and seed and the neighbour selection, quantization and
  // rerank floats of `options` (each unset: config()'s), dropping every removed node; then
  // swaps it in and commits it with "config.json" naming the settings
  // (config() then holds them). This is how a database moves to another
  // neighbour selection, quantization or storage layout: once that commit
  // is made, "vectors.bin" is written afresh from the index or removed (a
  // failure there is returned, and the next open or write completes the
  // move). The build holds the lock shared, so queries go on meanwhile; the
  // swap holds it exclusively (if a write came in between, the build is
  // redone under it). On any failure the old index and settings stay in
  // force and the last commit stays whole; returns the failing step's
  // error (IoError "Database is open read-only", InvalidArgument for
  // settings check_vector_settings refuses (see DatabaseConfig::rerank_floats)
  // or a vector the new form cannot hold, IoError or NoSpace from the commit). Should the commit fail after writing the index file, that
  // file already holds the new graph of the same vectors. Needs memory for a
  // second index while it runs.
  Result<void> rebuild_index(const RebuildOptions& options = {});
  // The index's maintenance hook (currently does nothing). Exclusive lock.
  void optimize();
  // Live vectors in the index. Shared lock.
  std::uint64_t size() const;
  // The index's statistics. Shared lock.
  IndexStats stats() const;

  // Up to options.k hits, nearest first. DimensionMismatch "Query dimension
  // mismatch" for a query of the wrong length, InvalidArgument for one that
  // is not finite (see is_finite_vector). With complete_filters, the query
  // either scans the matching records exactly (when the metadata indexes say
  // few match) or runs a graph search that only admits matches. Shared lock;
  // safe to call from several threads at once.
  Result<std::vector<QueryResult>> query_vector(VectorView query, const QueryOptions& options = {});
  // query_vector's ids and distances alone: the same hits (every filter
  // applied as query_vector applies it), without copying any record. The
  // light path for a caller that looks records up only when it needs them.
  // The same errors; shared lock.
  Result<std::vector<SearchResult>> search_vector(VectorView query, const QueryOptions& options = {});
  // query_vector with the attached encoder's vector of `text` (of the image
  // file). Without an encoder: NotImplemented "Text query requires ONNX
  // Runtime (ZEL_USE_ONNX_RUNTIME)" ("Image query ..."); with one, its
  // errors as for add_text, then query_vector's.
  Result<std::vector<QueryResult>> query_text(std::string_view text, const QueryOptions& options = {});
  Result<std::vector<QueryResult>> query_image(const std::filesystem::path& path,
                                               const QueryOptions& options = {});
  // query_vector for every row of `queries` (n x dim floats), on `threads`
  // threads (0 = one per core, 1 = the calling thread; no thread outlives
  // the call). Row i of the result equals query_vector(row i, options).
  // options.ef_search is installed once, before the rows run, and every row
  // searches with the list size in force when the batch began, whatever
  // other callers install meanwhile. Errors, before anything is searched:
  // InvalidArgument for a negative thread count, DimensionMismatch "Query
  // dimension mismatch" when dim differs (or the float count is not a
  // multiple of it), InvalidData "Failed at index i: ..." for a row that is
  // not finite. Shared lock for the whole batch.
  Result<std::vector<std::vector<QueryResult>>> query_batch(std::span<const float> queries, std::uint32_t dim,
                                                            const QueryOptions& options = {}, int threads = 1);
  // query_batch's ids and distances alone: the same hits, no records copied.
  Result<std::vector<std::vector<SearchResult>>> search_batch(std::span<const float> queries, std::uint32_t dim,
                                                              const QueryOptions& options = {}, int threads = 1);
  // The ids of the live records that pass the filters of `options` (type,
  // date, date range, asset, bias; nothing else is read), ascending: what
  // a search by other means (words, say) may be limited to. Empty when not
  // ready. Shared lock.
  std::vector<std::uint64_t> matching_ids(const QueryOptions& options) const;
  // The distance from `query` to the stored vector of each id in `ids`, in
  // the given order, unknown ids left out: an exact comparison with chosen
  // records. DimensionMismatch "Query dimension mismatch", InvalidArgument
  // for a query that is not finite. Shared lock.
  Result<std::vector<SearchResult>> distances_to(VectorView query, std::span<const std::uint64_t> ids) const;
  // Turns index hits into results as query_vector does: metadata, date
  // range, bias, one per date, at most options.k. Shared lock.
  [[deprecated("query_vector and search_vector apply the filters")]]
  std::vector<QueryResult> apply_filters(const std::vector<SearchResult>& hits,
                                         const QueryOptions& options) const;

  // Up to k records whose texts share words with `query`, best first (BM25;
  // ties in no defined order), among the ids in `among` when it is given
  // (ids without a text are ignored). Empty for a query without a word to
  // search by (only stop words, say) and for a database without texts.
  // Shared lock.
  std::vector<hybrid::BM25Result> search_words(const std::string& query, std::uint64_t k,
                                               std::optional<std::span<const std::uint64_t>> among = {}) const;
  // The analysed terms of `query` with the weight (idf) search_words gives
  // each; see BM25Engine::term_weights. Shared lock.
  std::vector<std::pair<std::string, float>> term_weights(const std::string& query) const;
  // The text of `id`; nothing when it has none. Shared lock.
  std::optional<std::string> text(std::uint64_t id) const;
  // Whether `id` has a text (without copying it). Shared lock.
  bool has_text(std::uint64_t id) const;
  // Records with a text, and the distinct terms their words hold. Shared lock.
  using WordsStats = zel::WordsStats;
  WordsStats words_stats() const;
  // Analyses every text again with `config` (and keeps it for later texts);
  // the next commit writes "texts.bin" afresh. InvalidArgument "Words
  // settings must have ..." for settings outside k1 0..100, b 0..1,
  // min_term_length 0..1024 (also from the first add with texts, for
  // config().words). Exclusive lock.
  Result<void> reanalyse_words(const hybrid::BM25Config& config);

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

  // Every record with a copy of its vector, ids ascending: `vectors` holds
  // one row of config().dimension floats per record, in the same order.
  // Read in one pass under one shared lock, so the two agree. Empty when not
  // ready.
  struct RecordsAndVectors {
    std::vector<Metadata> records;
    std::vector<float> vectors;
  };
  RecordsAndVectors records_and_vectors() const;

 private:
  // Everything the database holds: its components, lock and commit state
  // (src/database/database_impl.hpp). Null once moved from.
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Opens the database whose "config.json" is in `path` with `options`. IoError
// "Database not found at path" without one, "Failed to read config file"
// when it cannot be read; InvalidFormat "Checksum mismatch in file: <path>"
// when it differs from the last commit; init's error otherwise. A malformed
// "config.json" of a directory without a manifest throws the JSON library's
// exception.
Result<VectorDatabase> open_database(const std::filesystem::path& path, const OpenOptions& options);
// open_database with only read_only set.
Result<VectorDatabase> open_database(const std::filesystem::path& path, bool read_only = false);

// Opens or creates a database at `path` with the default settings
// (dimension 512, Cosine); init's error on failure.
Result<VectorDatabase> create_bellwether_db(const std::filesystem::path& path);

}  // namespace zel
