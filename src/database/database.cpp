// VectorDatabase, the handle: every call goes to its private implementation
// (database_impl.hpp); a moved-from handle has none and answers as a
// database that is not ready. Also the functions that open one.
#include "zel/database.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include "database/commit.hpp"
#include "database/database_impl.hpp"
#include "database/not_ready.hpp"

namespace zel {

namespace {

// What a moved-from database reads as its settings and file names.
const DatabaseConfig& default_config() {
  // A function-local static is built once, on first use, with initialisation that the language
  // makes thread-safe, and it lasts until the program ends. The reference that config() returns
  // for a moved-from handle therefore never dangles. It holds a default-constructed
  // DatabaseConfig.
  static const DatabaseConfig config;
  return config;
}
// Built once, like default_config(). paths() hands it out when there is no Impl, so callers get a
// real object instead of a reference into a freed Impl.
const DatabasePaths& no_paths() {
  static const DatabasePaths paths;
  return paths;
}

}  // namespace

// A constructed handle always owns an Impl, and only a move leaves impl_ null; that is why every
// member below tests impl_ first. Construction alone is not opening: open_database and
// create_bellwether_db call init() straight after it.
VectorDatabase::VectorDatabase(const DatabaseConfig& config) : impl_(std::make_unique<Impl>(config)) {}
// Defaulted in this file, where Impl is complete, because unique_ptr<Impl> needs the full type to
// destroy it. Destroying the Impl runs its sync of a ready writable database.
VectorDatabase::~VectorDatabase() = default;
// unique_ptr's move leaves `other` with a null impl_. From then on, its calls answer as a database
// that is not ready.
VectorDatabase::VectorDatabase(VectorDatabase&& other) noexcept = default;
// The target's previous state goes with its Impl, whose destructor syncs.
VectorDatabase& VectorDatabase::operator=(VectorDatabase&& other) noexcept = default;

// On a moved-from handle, init() fails as not ready and does not make a new Impl; only the mutable
// config() does that.
Result<void> VectorDatabase::init() { return impl_ ? impl_->init() : database_not_ready(); }
// ready_ is atomic, so it is read here without taking lock_. A close() running at the same time
// can still clear it just after this returns.
bool VectorDatabase::is_ready() const { return impl_ && impl_->ready_; }
const DatabaseConfig& VectorDatabase::config() const { return impl_ ? impl_->config_ : default_config(); }
// Unlike the const overload, this one recreates an Impl, holding a default DatabaseConfig, when
// there is none. Writes through the returned reference then land on a real object, but that Impl
// has not been through init().
DatabaseConfig& VectorDatabase::config() {
  // A moved-from database gets a state of its own again, not ready.
  if (!impl_) impl_ = std::make_unique<Impl>(DatabaseConfig{});
  return impl_->config_;
}
const DatabasePaths& VectorDatabase::paths() const { return impl_ ? impl_->paths_ : no_paths(); }

std::uint64_t VectorDatabase::next_id() {
  // NO_IDS_LEFT also serves as the answer of a handle with no state, so callers see no ids
  // available.
  if (!impl_) return NO_IDS_LEFT;
  // Exclusive because Impl::next_id reads and advances next_id_, which lock_ guards. Two callers
  // can never be handed the same id.
  std::unique_lock lock(impl_->lock_);
  return impl_->next_id();
}

// From here on, most members only forward, and the Impl takes its own locks. Without an Impl,
// members returning Result fail with database_not_ready(), and the rest return empty, null, false
// or zero.
Result<std::uint64_t> VectorDatabase::add_vector(VectorView vector, const Metadata& metadata) {
  return impl_ ? impl_->add_vector(vector, metadata) : database_not_ready();
}
Result<std::vector<std::uint64_t>> VectorDatabase::add_vectors(std::span<const float> vectors, std::uint32_t dim,
                                                               std::span<const Metadata> metadatas, int threads) {
  return impl_ ? impl_->add_vectors(vectors, dim, metadatas, threads) : database_not_ready();
}
Result<std::vector<std::uint64_t>> VectorDatabase::add_vectors(std::span<const float> vectors, std::uint32_t dim,
                                                               std::span<const Metadata> metadatas,
                                                               std::span<const std::string> texts, int threads) {
  return impl_ ? impl_->add_vectors(vectors, dim, metadatas, texts, threads) : database_not_ready();
}
Result<void> VectorDatabase::set_texts(std::span<const std::uint64_t> ids, std::span<const std::string> texts) {
  return impl_ ? impl_->set_texts(ids, texts) : database_not_ready();
}
Result<void> VectorDatabase::set_text_encoder(std::shared_ptr<TextEncoder> encoder) {
  return impl_ ? impl_->set_text_encoder(std::move(encoder)) : database_not_ready();
}
Result<void> VectorDatabase::set_image_encoder(std::shared_ptr<ImageEncoder> encoder) {
  return impl_ ? impl_->set_image_encoder(std::move(encoder)) : database_not_ready();
}
// With no Impl there is no attachment to read, so both encoder getters return nullptr.
std::shared_ptr<TextEncoder> VectorDatabase::text_encoder() const { return impl_ ? impl_->text_encoder() : nullptr; }
std::shared_ptr<ImageEncoder> VectorDatabase::image_encoder() const {
  return impl_ ? impl_->image_encoder() : nullptr;
}

Result<std::uint64_t> VectorDatabase::add_text(std::string_view text, const Metadata& metadata,
                                               const IngestOptions& options) {
  return impl_ ? impl_->add_text(text, metadata, options) : database_not_ready();
}
Result<std::uint64_t> VectorDatabase::add_text(std::string_view text, DocumentType type, std::string_view date,
                                               const IngestOptions& options) {
  return impl_ ? impl_->add_text(text, type, date, options) : database_not_ready();
}
Result<std::uint64_t> VectorDatabase::add_image(const std::filesystem::path& path, const Metadata& metadata,
                                                const IngestOptions& options) {
  return impl_ ? impl_->add_image(path, metadata, options) : database_not_ready();
}
Result<std::uint64_t> VectorDatabase::add_image(const std::filesystem::path& path, const IngestOptions& options) {
  return impl_ ? impl_->add_image(path, options) : database_not_ready();
}
Result<std::vector<Vector>> VectorDatabase::embed_texts(std::span<const std::string> texts) {
  return impl_ ? impl_->embed_texts(texts) : database_not_ready();
}
Result<std::vector<Vector>> VectorDatabase::from_text_encoder(std::span<const float> rows, std::uint32_t dim) {
  return impl_ ? impl_->from_text_encoder(rows, dim) : database_not_ready();
}
Result<std::vector<std::uint64_t>> VectorDatabase::add_texts(std::span<const std::string> texts,
                                                             std::span<const Metadata> metadatas) {
  return impl_ ? impl_->add_texts(texts, metadatas) : database_not_ready();
}
Result<std::vector<std::uint64_t>> VectorDatabase::add_images(std::span<const std::filesystem::path> paths,
                                                              std::span<const Metadata> metadatas) {
  return impl_ ? impl_->add_images(paths, metadatas) : database_not_ready();
}

Result<void> VectorDatabase::update_metadata(std::uint64_t id, const Metadata& metadata) {
  return impl_ ? impl_->update_metadata(id, metadata) : database_not_ready();
}
Result<void> VectorDatabase::remove(std::uint64_t id) { return impl_ ? impl_->remove(id) : database_not_ready(); }
Result<void> VectorDatabase::set_user_file(std::string_view name, std::string bytes) {
  return impl_ ? impl_->set_user_file(name, std::move(bytes)) : database_not_ready();
}
// A moved-from handle reports any user file as absent rather than failing.
std::optional<std::string> VectorDatabase::user_file(std::string_view name) const {
  return impl_ ? impl_->user_file(name) : std::nullopt;
}
Result<void> VectorDatabase::sync() { return impl_ ? impl_->sync() : database_not_ready(); }
// Unlike the other Result calls, close() on a moved-from handle succeeds: there is nothing left to
// close.
Result<void> VectorDatabase::close() { return impl_ ? impl_->close() : Result<void>{}; }
// noexcept, so discard must not throw. With no Impl it does nothing.
void VectorDatabase::discard() noexcept {
  if (impl_) impl_->discard();
}
Result<bool> VectorDatabase::refresh() { return impl_ ? impl_->refresh() : database_not_ready(); }
Result<void> VectorDatabase::compact() { return impl_ ? impl_->compact() : database_not_ready(); }
Result<void> VectorDatabase::rebuild_index(const RebuildOptions& options) {
  return impl_ ? impl_->rebuild_index(options) : database_not_ready();
}
// optimize returns nothing, so on a moved-from handle it silently does nothing.
void VectorDatabase::optimize() {
  if (impl_) impl_->optimize();
}
// A moved-from handle reads as empty: size 0 and default-constructed stats.
std::uint64_t VectorDatabase::size() const { return impl_ ? impl_->size() : 0; }
IndexStats VectorDatabase::stats() const { return impl_ ? impl_->stats() : IndexStats{}; }

Result<std::vector<QueryResult>> VectorDatabase::query_vector(VectorView query, const QueryOptions& options) {
  return impl_ ? impl_->query_vector(query, options) : database_not_ready();
}
Result<std::vector<SearchResult>> VectorDatabase::search_vector(VectorView query, const QueryOptions& options) {
  return impl_ ? impl_->search_vector(query, options) : database_not_ready();
}
Result<std::vector<QueryResult>> VectorDatabase::query_text(std::string_view text, const QueryOptions& options) {
  return impl_ ? impl_->query_text(text, options) : database_not_ready();
}
Result<std::vector<QueryResult>> VectorDatabase::query_image(const std::filesystem::path& path,
                                                             const QueryOptions& options) {
  return impl_ ? impl_->query_image(path, options) : database_not_ready();
}
Result<std::vector<std::vector<QueryResult>>> VectorDatabase::query_batch(std::span<const float> queries,
                                                                          std::uint32_t dim,
                                                                          const QueryOptions& options, int threads) {
  return impl_ ? impl_->query_batch(queries, dim, options, threads) : database_not_ready();
}
Result<std::vector<std::vector<SearchResult>>> VectorDatabase::search_batch(std::span<const float> queries,
                                                                           std::uint32_t dim,
                                                                           const QueryOptions& options, int threads) {
  return impl_ ? impl_->search_batch(queries, dim, options, threads) : database_not_ready();
}
// Neither matching_ids nor apply_filters can report an error, so without an Impl each returns an
// empty list.
std::vector<std::uint64_t> VectorDatabase::matching_ids(const QueryOptions& options) const {
  return impl_ ? impl_->matching_ids(options) : std::vector<std::uint64_t>{};
}
Result<std::vector<SearchResult>> VectorDatabase::distances_to(VectorView query,
                                                               std::span<const std::uint64_t> ids) const {
  return impl_ ? impl_->distances_to(query, ids) : database_not_ready();
}
std::vector<QueryResult> VectorDatabase::apply_filters(const std::vector<SearchResult>& hits,
                                                       const QueryOptions& options) const {
  if (!impl_) return {};
  // Impl::apply_filters expects its caller to hold lock_ at least shared. This public entry
  // therefore takes a shared lock, so several filter calls may run together while a writer waits.
  std::shared_lock lock(impl_->lock_);
  return impl_->apply_filters(hits, options);
}

std::vector<hybrid::BM25Result> VectorDatabase::search_words(const std::string& query, std::uint64_t k,
                                                             std::optional<std::span<const std::uint64_t>> among) const {
  // Word search without an Impl finds no hits instead of failing.
  return impl_ ? impl_->search_words(query, k, among) : std::vector<hybrid::BM25Result>{};
}
std::vector<std::pair<std::string, float>> VectorDatabase::term_weights(const std::string& query) const {
  return impl_ ? impl_->term_weights(query) : std::vector<std::pair<std::string, float>>{};
}
std::optional<std::string> VectorDatabase::text(std::uint64_t id) const {
  return impl_ ? impl_->text(id) : std::nullopt;
}
// False when there is no Impl, the same answer as for an id with no text.
bool VectorDatabase::has_text(std::uint64_t id) const { return impl_ && impl_->has_text(id); }
WordsStats VectorDatabase::words_stats() const { return impl_ ? impl_->words_stats() : WordsStats{}; }
Result<void> VectorDatabase::reanalyse_words(const hybrid::BM25Config& config) {
  return impl_ ? impl_->reanalyse_words(config) : database_not_ready();
}

std::optional<Vector> VectorDatabase::get_vector(std::uint64_t id) const {
  return impl_ ? impl_->get_vector(id) : std::nullopt;
}
std::optional<Metadata> VectorDatabase::get_metadata(std::uint64_t id) const {
  return impl_ ? impl_->get_metadata(id) : std::nullopt;
}
std::vector<Metadata> VectorDatabase::find_by_date(std::string_view date) const {
  return impl_ ? impl_->find_by_date(date) : std::vector<Metadata>{};
}
std::vector<Metadata> VectorDatabase::find_by_type(DocumentType type) const {
  return impl_ ? impl_->find_by_type(type) : std::vector<Metadata>{};
}
std::vector<Metadata> VectorDatabase::find_by_asset(std::string_view asset) const {
  return impl_ ? impl_->find_by_asset(asset) : std::vector<Metadata>{};
}
std::uint64_t VectorDatabase::count_by_type(DocumentType type) const { return impl_ ? impl_->count_by_type(type) : 0; }
Result<std::uint64_t> VectorDatabase::remove_by_date(std::string_view date) {
  return impl_ ? impl_->remove_by_date(date) : database_not_ready();
}
std::vector<std::string> VectorDatabase::all_dates() const {
  return impl_ ? impl_->all_dates() : std::vector<std::string>{};
}
Result<void> VectorDatabase::export_training_data(const std::filesystem::path& output) const {
  return impl_ ? impl_->export_training_data(output) : database_not_ready();
}
VectorDatabase::RecordsAndVectors VectorDatabase::records_and_vectors() const {
  return impl_ ? impl_->records_and_vectors() : RecordsAndVectors{};
}

Result<VectorDatabase> open_database(const std::filesystem::path& path, const OpenOptions& options) {
  const DatabasePaths paths(path);
  // Whether the directory counts as a database depends on config.json existing. Without it the
  // call fails as not found before any commit is pinned or any file is read.
  if (!paths.exists()) return fail(ErrorCode::IoError, msg::DATABASE_NOT_FOUND);
  std::error_code ec;
  // A directory opens as a stream but cannot be read.
  if (std::filesystem::is_directory(paths.config_file, ec)) return fail(ErrorCode::IoError, msg::FAILED_TO_READ_CONFIG);
  // Checked before it is parsed, so that damage is reported as such.
  ZEL_ASSIGN_OR_RETURN(const PinnedCommit commit, pin_commit(paths, Pin::ConfigOnly, options.read_only));
  std::string text;
  // When the pinned commit carries configuration bytes, they are used instead of whatever
  // config.json holds now, so the settings match the commit that was pinned. Otherwise the file
  // itself is read.
  if (commit.config) {
    text = commit.config->bytes();
  } else {
    // Binary mode keeps the bytes as stored, and the istreambuf_iterator pair copies the whole
    // file into `text`.
    std::ifstream in(paths.config_file, std::ios::binary);
    if (!in) return fail(ErrorCode::IoError, msg::FAILED_TO_READ_CONFIG);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::istringstream in(text);
  // Both sources go through one string stream and one parser. A malformed file, an unknown setting
  // name or an out-of-range integer makes read_database_config throw the JSON library's exception
  // rather than return a failure.
  DatabaseConfig config = read_database_config(in, path);
  // Only these four settings come from the caller. Dimension, metric, hnsw_m and the named
  // settings come from the file, and everything else keeps DatabaseConfig's defaults.
  config.read_only = options.read_only;
  config.refresh_before_query = options.refresh_before_query;
  config.lock_timeout_ms = options.lock_timeout_ms;
  config.file_system = options.file_system;
  VectorDatabase db(config);
  // A failed init() is returned as is. On success the handle is moved into the Result.
  ZEL_TRY(db.init());
  return db;
}

// Only read_only is taken from the caller; every other OpenOptions field keeps its default.
Result<VectorDatabase> open_database(const std::filesystem::path& path, bool read_only) {
  OpenOptions options;
  options.read_only = read_only;
  return open_database(path, options);
}

// Unlike open_database, this neither requires nor reads config.json. The dimension is UNIFIED_DIM
// and the metric is cosine, the rest of the configuration is default, and init() decides what
// happens to the directory.
Result<VectorDatabase> create_bellwether_db(const std::filesystem::path& path) {
  DatabaseConfig config;
  config.path = path;
  config.dimension = UNIFIED_DIM;
  config.metric = DistanceMetric::Cosine;
  VectorDatabase db(config);
  ZEL_TRY(db.init());
  return db;
}

}  // namespace zel
