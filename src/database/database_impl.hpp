// Private to src/database: the state of a VectorDatabase (its components,
// lock, commit and attached encoders) and the members that act on it. The
// public class forwards every call here; the operations keep the names,
// errors and locking that database.hpp documents.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/fair_shared_mutex.hpp"
#include "zel/database.hpp"
#include "zel/encoder.hpp"
#include "zel/file_system.hpp"
#include "zel/hnsw_index.hpp"

namespace zel {

class VectorStore;
class MetadataStore;
namespace detail {
template <class Encoder>
struct Attached;
class ProjectionStore;
class TextStore;
}  // namespace detail
struct Durability;
struct Snapshot;
struct PendingFile;
struct Manifest;

// InvalidArgument when `config` asks for floats kept in a form that its
// quantization or layout cannot honour (see DatabaseConfig::rerank_floats).
Result<void> check_vector_settings(const DatabaseConfig& config);

struct VectorDatabase::Impl {
  explicit Impl(const DatabaseConfig& config);
  // Syncs a ready writable database, logging a failure.
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // The operations of VectorDatabase (see database.hpp).
  Result<void> init();
  // Returns the counter and advances it. The exclusive lock is held.
  std::uint64_t next_id();
  Result<std::uint64_t> add_vector(VectorView vector, const Metadata& metadata);
  Result<std::vector<std::uint64_t>> add_vectors(std::span<const float> vectors, std::uint32_t dim,
                                                 std::span<const Metadata> metadatas, int threads = 1);
  Result<std::vector<std::uint64_t>> add_vectors(std::span<const float> vectors, std::uint32_t dim,
                                                 std::span<const Metadata> metadatas,
                                                 std::span<const std::string> texts, int threads = 1);
  Result<void> set_texts(std::span<const std::uint64_t> ids, std::span<const std::string> texts);
  Result<void> set_text_encoder(std::shared_ptr<TextEncoder> encoder);
  Result<void> set_image_encoder(std::shared_ptr<ImageEncoder> encoder);
  std::shared_ptr<TextEncoder> text_encoder() const;
  std::shared_ptr<ImageEncoder> image_encoder() const;
  Result<std::uint64_t> add_text(std::string_view text, const Metadata& metadata,
                                 const IngestOptions& options = {});
  Result<std::uint64_t> add_text(std::string_view text, DocumentType type, std::string_view date,
                                 const IngestOptions& options = {});
  Result<std::uint64_t> add_image(const std::filesystem::path& path, const Metadata& metadata,
                                  const IngestOptions& options = {});
  Result<std::uint64_t> add_image(const std::filesystem::path& path, const IngestOptions& options = {});
  Result<std::vector<Vector>> embed_texts(std::span<const std::string> texts);
  Result<std::vector<Vector>> from_text_encoder(std::span<const float> rows, std::uint32_t dim);
  Result<std::vector<std::uint64_t>> add_texts(std::span<const std::string> texts,
                                               std::span<const Metadata> metadatas);
  Result<std::vector<std::uint64_t>> add_images(std::span<const std::filesystem::path> paths,
                                                std::span<const Metadata> metadatas);
  Result<void> update_metadata(std::uint64_t id, const Metadata& metadata);
  Result<void> remove(std::uint64_t id);
  Result<void> set_user_file(std::string_view name, std::string bytes);
  std::optional<std::string> user_file(std::string_view name) const;
  Result<void> sync();
  Result<void> close();
  void discard() noexcept;
  Result<bool> refresh();
  Result<void> compact();
  Result<void> rebuild_index(const RebuildOptions& options);
  void optimize();
  std::uint64_t size() const;
  IndexStats stats() const;
  Result<std::vector<QueryResult>> query_vector(VectorView query, const QueryOptions& options = {});
  Result<std::vector<SearchResult>> search_vector(VectorView query, const QueryOptions& options = {});
  Result<std::vector<QueryResult>> query_text(std::string_view text, const QueryOptions& options = {});
  Result<std::vector<QueryResult>> query_image(const std::filesystem::path& path,
                                               const QueryOptions& options = {});
  Result<std::vector<std::vector<QueryResult>>> query_batch(std::span<const float> queries, std::uint32_t dim,
                                                            const QueryOptions& options = {}, int threads = 1);
  Result<std::vector<std::vector<SearchResult>>> search_batch(std::span<const float> queries, std::uint32_t dim,
                                                              const QueryOptions& options = {}, int threads = 1);
  std::vector<std::uint64_t> matching_ids(const QueryOptions& options) const;
  Result<std::vector<SearchResult>> distances_to(VectorView query, std::span<const std::uint64_t> ids) const;
  // The caller holds the lock (shared or more).
  std::vector<QueryResult> apply_filters(const std::vector<SearchResult>& hits,
                                         const QueryOptions& options) const;
  std::vector<hybrid::BM25Result> search_words(const std::string& query, std::uint64_t k,
                                               std::optional<std::span<const std::uint64_t>> among = {}) const;
  std::vector<std::pair<std::string, float>> term_weights(const std::string& query) const;
  std::optional<std::string> text(std::uint64_t id) const;
  bool has_text(std::uint64_t id) const;
  WordsStats words_stats() const;
  Result<void> reanalyse_words(const hybrid::BM25Config& config);
  std::optional<Vector> get_vector(std::uint64_t id) const;
  std::optional<Metadata> get_metadata(std::uint64_t id) const;
  std::vector<Metadata> find_by_date(std::string_view date) const;
  std::vector<Metadata> find_by_type(DocumentType type) const;
  std::vector<Metadata> find_by_asset(std::string_view asset) const;
  std::uint64_t count_by_type(DocumentType type) const;
  Result<std::uint64_t> remove_by_date(std::string_view date);
  std::vector<std::string> all_dates() const;
  Result<void> export_training_data(const std::filesystem::path& output) const;
  RecordsAndVectors records_and_vectors() const;

  // add_vectors, with texts when `texts` is not null.
  Result<std::vector<std::uint64_t>> add_rows(std::span<const float> vectors, std::uint32_t dim,
                                              std::span<const Metadata> metadatas,
                                              const std::span<const std::string>* texts, int threads);
  // Syncs with the exclusive lock already held.
  Result<void> sync_locked(bool commit_config = false);
  // The index hits of a query whose options are installed, searching with
  // a list of `ef`, before apply_filters. The caller holds the lock.
  std::vector<SearchResult> index_hits(VectorView query, const QueryOptions& options, std::size_t ef) const;
  // index_hits through the filters that need records, cut to options.k:
  // the hits of search_vector and search_batch. The caller holds the lock.
  std::vector<SearchResult> hits_of(VectorView query, const QueryOptions& options, std::size_t ef) const;
  // The index hits of a complete_filters query. The caller holds the lock.
  std::vector<SearchResult> search_complete(VectorView query, const QueryOptions& options, std::size_t ef) const;
  // Checks one query, refreshes first when asked, and returns answer(ef)
  // under the shared lock with options.ef_search installed.
  template <class Answer>
  auto one_query(VectorView query, const QueryOptions& options, Answer&& answer)
      -> Result<decltype(answer(std::size_t{}))>;
  // Installs options.ef_search (when set) and returns the list size a query
  // searches with. The caller holds the lock.
  std::size_t install_ef(const QueryOptions& options) const;
  // Checks a batch of queries and runs `row(i, view)` for each on the
  // threads asked for, under the shared lock; installs options.ef_search
  // and passes the list size to use.
  template <class Row>
  Result<void> for_each_query(std::span<const float> queries, std::uint32_t dim, const QueryOptions& options,
                              int threads, Row&& row);
  // Swaps `fresh` in with `settings` as the configuration and commits
  // both; puts the old index and configuration back on failure. The
  // exclusive lock is held.
  Result<void> install_rebuilt(std::unique_ptr<HnswIndex> fresh, DatabaseConfig settings);
  // Tells a reopened vector store which live ids its slots hold; once per
  // init, before the first write. The exclusive lock is held.
  Result<void> bind_vector_slots();
  // Opens "vectors.bin" under StorageLayout::VectorsFile, or removes it
  // under IndexOnly. The exclusive lock is held (or the object not shared).
  Result<void> open_vector_store();
  // Opens "texts.bin" for appending, cut to its committed part. The
  // exclusive lock is held (or the object not shared).
  Result<void> open_texts();
  // The texts, made (with config().words) on first use. The exclusive lock is held.
  Result<detail::TextStore*> writable_texts();
  // Readies the texts and the caller's files for a commit, adding what the
  // manifest must name to `files`. The exclusive lock is held.
  Result<void> stage_texts(std::vector<PendingFile>& files, bool& texts_rewritten);
  Result<void> stage_user_files(std::vector<PendingFile>& files);
  // Releases every component (files, lock) and forgets the commit held.
  void reset() noexcept;
  // The current attachments, copied under encoders_lock_.
  std::shared_ptr<const detail::Attached<TextEncoder>> attached_text() const;
  std::shared_ptr<const detail::Attached<ImageEncoder>> attached_image() const;
  // Writes models/projection.bin when a projection drawn for an attached
  // encoder is not in it yet; called before a projected vector is stored.
  Result<void> save_projections();
  // Adds one encoded vector per record; on a failure removes the ids added
  // so far and returns "Failed at index i: ...".
  Result<std::vector<std::uint64_t>> add_encoded(const std::vector<Vector>& vectors,
                                                 std::span<const Metadata> metadatas);
  // The steps of init: lock, recover the last commit, open the components.
  Result<void> open_files();
  // Puts the commit read into `snapshot` in force, leaving the previous one
  // in it. A refresh holds the exclusive lock.
  void install_snapshot(Snapshot& snapshot);
  // IoError "Database was removed or replaced: <path>" when the directory
  // is not the one this reader opened, or `newest` is not a later commit of
  // its database (gone, or ids going back).
  Result<void> check_same_database(const std::optional<Manifest>& newest) const;
  // refresh() before a query, logging a failure instead of returning it.
  void refresh_for_query();
  // Writes "config.json" when its bytes differ, within the commit protocol.
  void write_config();
  // Syncs when the Impl goes (its handle destroyed or assigned over), logging a failure.
  void sync_on_release() noexcept;

  DatabaseConfig config_;
  DatabasePaths paths_;
  // The three components, the counter and the flag are guarded by lock_;
  // init runs before the object is shared. config_ changes under lock_ (a
  // rebuild, reanalyse_words), or through the deprecated mutable config().
  std::unique_ptr<HnswIndex> index_;
  std::unique_ptr<VectorStore> vectors_;
  std::unique_ptr<MetadataStore> metadata_;
  // The records' texts and their words; null until the first text.
  std::unique_ptr<detail::TextStore> texts_;
  // The caller's files of the commit held, and those set since it.
  std::map<std::string, std::string, std::less<>> user_files_;
  std::set<std::string, std::less<>> user_files_changed_;
  // Files of an older layout that the next commit replaces and removes.
  std::vector<std::filesystem::path> retired_files_;
  std::uint64_t next_id_ = 1;
  // Written under the exclusive lock; read before it as an early answer and
  // again under it, since a close() may have run while a call waited.
  std::atomic<bool> ready_ = false;
  bool slots_bound_ = false;
  bool read_only_ = false;
  bool refresh_before_query_ = false;
  // Something changed since the last commit; guarded by lock_.
  bool unsaved_ = false;
  // The next commit rewrites the metadata file even when unchanged (a
  // directory written before manifests may hold lines it skipped).
  bool rewrite_metadata_ = false;
  std::unique_ptr<Durability> durability_;
  mutable detail::FairSharedMutex lock_;
  // Serialises refreshes, taken outside lock_; durability_->manifest changes
  // only under both, so either one is enough to read it.
  std::mutex refresh_lock_;
  std::string refresh_error_;  // guarded by refresh_lock_: the last one logged
  std::atomic<bool> refresh_failing_ = false;
  // Attachments are swapped whole, so encoding runs on a copy without any
  // lock. Taken inside lock_ only by reset(); never the other way round.
  mutable std::mutex encoders_lock_;
  std::shared_ptr<const detail::Attached<TextEncoder>> text_;    // guarded by encoders_lock_
  std::shared_ptr<const detail::Attached<ImageEncoder>> image_;  // guarded by encoders_lock_
  std::unique_ptr<detail::ProjectionStore> projections_;         // guarded by encoders_lock_
};

}  // namespace zel
