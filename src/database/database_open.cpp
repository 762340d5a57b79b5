// VectorDatabase (its private implementation): opening a directory and
// reading its last commit whole, moving a reader to a newer one, and
// releasing the database.
#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <spanstream>
#include <streambuf>
#include <string>
#include <system_error>
#include <utility>

#include "core/checksum.hpp"
#include "core/file_io.hpp"
#include "database/commit.hpp"
#include "database/database_impl.hpp"
#include "database/legacy_texts.hpp"
#include "database/not_ready.hpp"
#include "database/text_store.hpp"
#include "encoder/encoding.hpp"
#include "encoder/projection_file.hpp"
#include "index/mapped_index.hpp"
#include "logging/logger.hpp"
#include "storage/metadata_store.hpp"
#include "storage/vector_store.hpp"
#include "zel/hnsw_index.hpp"

namespace zel {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view LOG_SOURCE = "src/database";

void log_line(logging::LogLevel level, const std::string& message, int line) noexcept {
  try {
    logging::Logger::instance().log(level, message, LOG_SOURCE, line);
  } catch (...) {
    // Logging is best effort: a file-system error while rotating must not
    // turn a failed sync into a crash.
  }
}

}  // namespace

// One commit read into memory: nothing in it refers to the files any more.
struct Snapshot {
  std::optional<Manifest> manifest;
  std::unique_ptr<HnswIndex> index;
  std::unique_ptr<MetadataStore> metadata;
  // The records after the committed part of "metadata.jsonl".
  MetadataTail tail;
  // The highest id any record holds (dropped ones too).
  std::uint64_t highest_id = 0;
  // The records' texts (null: none), and the caller's files.
  std::unique_ptr<detail::TextStore> texts;
  std::map<std::string, std::string, std::less<>> user_files;
  // Files of an older layout that stand in for the commit's texts.
  std::vector<fs::path> retired;
};

namespace {

// Bytes in memory handed to a stream a block at a time, each block hashed
// as it is handed out: a loader reading them checks them in the same pass,
// while the block is in the cache.
class HashingBuffer : public std::streambuf {
 public:
  explicit HashingBuffer(std::string_view bytes) : bytes_(bytes) {}
  // The checksum of all the bytes, hashing those not handed out yet.
  std::uint64_t finish() {
    while (next_ < bytes_.size()) hand_out();
    return hash_.digest();
  }

 protected:
  int_type underflow() override {
    if (gptr() == egptr()) {
      if (next_ >= bytes_.size()) return traits_type::eof();
      hand_out();
    }
    return traits_type::to_int_type(*gptr());
  }

 private:
  static constexpr std::size_t BLOCK = std::size_t{1} << 18;
  void hand_out() {
    const std::size_t n = std::min(BLOCK, bytes_.size() - next_);
    char* p = const_cast<char*>(bytes_.data() + next_);  // only ever read
    hash_.update(p, n);
    setg(p, p, p + n);
    next_ += n;
  }
  std::string_view bytes_;
  std::size_t next_ = 0;
  checksum::Xxh3Stream hash_;
};

// HnswIndex::load of pinned bytes, checked against the manifest while they
// are read when the pin left them unchecked. A mismatch wins over whatever
// the loader made of the bytes.
Result<HnswIndex> load_pinned_index(PinnedFile& file, const fs::path& path) {
  const std::string_view bytes = file.bytes();
  if (detail::MappedIndex::is_quantized_file(bytes)) {
    // The index keeps the mapping to re-rank from: checked whole first.
    if (file.unchecked && (bytes.size() != file.unchecked->size || checksum::xxh3_64(bytes) != file.unchecked->checksum))
      return fail(ErrorCode::InvalidFormat, msg::checksum_mismatch(path.string()));
    return detail::MappedIndex::load(std::move(file.mapping));
  }
  if (!file.unchecked) {
    std::ispanstream in(std::span<const char>(bytes.data(), bytes.size()));
    return HnswIndex::load(in, bytes.size());
  }
  HashingBuffer buffer(bytes);
  std::istream in(&buffer);
  auto loaded = HnswIndex::load(in, bytes.size());
  if (bytes.size() != file.unchecked->size || buffer.finish() != file.unchecked->checksum)
    return fail(ErrorCode::InvalidFormat, msg::checksum_mismatch(path.string()));
  return loaded;
}

// Loads the committed index: from its pinned bytes, from the file of a
// directory without a manifest, or an empty index when there is none.
Result<std::unique_ptr<HnswIndex>> load_index(const DatabasePaths& paths, const DatabaseConfig& config,
                                              PinnedCommit& commit) {
  std::error_code ec;
  if (commit.index) {
    ZEL_ASSIGN_OR_RETURN(auto loaded, load_pinned_index(*commit.index, paths.index_file));
    return std::make_unique<HnswIndex>(std::move(loaded));
  }
  if (!commit.manifest && fs::exists(paths.index_file, ec)) {
    ZEL_ASSIGN_OR_RETURN(auto loaded, HnswIndex::load(paths.index_file.string()));
    return std::make_unique<HnswIndex>(std::move(loaded));
  }
  return std::make_unique<HnswIndex>(hnsw_config_for(config));
}

// Loads the committed records (leniently without a manifest) and counts
// what follows the committed part.
Result<MetadataTail> load_records(const DatabasePaths& paths, const PinnedCommit& commit, MetadataStore& store) {
  if (!commit.manifest) {
    ZEL_TRY(store.init());
    return MetadataTail{};
  }
  if (commit.metadata) {
    const io::FileDigest& want = *commit.manifest->find(paths.metadata_file.filename().string());
    return store.load_committed(commit.metadata->bytes(), want.size, want.checksum);
  }
  // Nothing committed yet: every line there was added after the last commit.
  std::error_code ec;
  if (fs::exists(paths.metadata_file, ec)) return store.load_committed(0, checksum::xxh3_64("", 0));
  return MetadataTail{};
}

// Drops the records whose vectors never reached the committed index; a
// writer logs how many. Returns the highest id any record holds.
std::uint64_t drop_uncommitted_records(Snapshot& snapshot, const fs::path& root, bool log) {
  // A record whose vector the committed index lacks was added after the last
  // commit by code that kept no manifest; the tail's records are not loaded.
  std::uint64_t highest = snapshot.tail.highest_id;
  std::vector<std::uint64_t> orphans;
  for (const auto id : snapshot.metadata->ids()) {
    highest = std::max(highest, id);
    if (!snapshot.index->contains(id)) orphans.push_back(id);
  }
  for (const auto id : orphans) (void)snapshot.metadata->remove(id);
  // A reader sees a live writer's adds after the commit it reads as such a
  // tail, every time: only a writer, which owns them, says so.
  if (!log) return highest;
  if (const auto dropped = snapshot.tail.records + orphans.size(); dropped > 0) {
    log_line(logging::LogLevel::WARN,
             "Dropped " + std::to_string(dropped) + " records of " + root.string() +
                 " added after its last sync: their vectors were never committed",
             __LINE__);
  }
  if (snapshot.index->size() > snapshot.metadata->size()) {
    log_line(logging::LogLevel::WARN,
             std::to_string(snapshot.index->size() - snapshot.metadata->size()) + " vectors of " + root.string() +
                 " have no metadata record",
             __LINE__);
  }
  return highest;
}

// Reads the last commit whole. A reader (`writer` false) retries while
// commits move on under it and checks the index's dimension, which a writer
// learns from the vectors file.
Result<Snapshot> load_snapshot(const DatabasePaths& paths, const DatabaseConfig& config, bool writer) {
  Snapshot snapshot;
  // Each file is checked on the bytes it is loaded from, as it is read.
  const auto read = [&](PinnedCommit& commit) -> Result<void> {
    snapshot = Snapshot{};
    snapshot.manifest = commit.manifest;
    ZEL_ASSIGN_OR_RETURN(snapshot.index, load_index(paths, config, commit));
    // The database commits the metadata file itself: the store never rewrites it.
    snapshot.metadata = std::make_unique<MetadataStore>(paths.metadata_file, false);
    ZEL_ASSIGN_OR_RETURN(snapshot.tail, load_records(paths, commit, *snapshot.metadata));
    if (commit.texts) {
      const io::FileDigest& want = *commit.manifest->find(paths.texts_file.filename().string());
      ZEL_ASSIGN_OR_RETURN(detail::TextStore texts,
                           detail::TextStore::load(commit.texts->bytes(), want, true, paths.texts_file));
      snapshot.texts = std::make_unique<detail::TextStore>(std::move(texts));
    }
    for (const auto& [name, file] : commit.user_files) snapshot.user_files.emplace(name, std::string(file.bytes()));
    return {};
  };
  ZEL_ASSIGN_OR_RETURN(const PinnedCommit commit, pin_commit(paths, Pin::All, !writer, read));
  // The index file does not record the rule; the configuration does.
  snapshot.index->set_neighbor_selection(config.neighbor_selection);
  if (!writer && snapshot.index->config().dimension != config.dimension)
    return fail(ErrorCode::DimensionMismatch,
                msg::file_dimension_mismatch(snapshot.index->config().dimension, config.dimension));
  std::error_code ec;
  const bool has_index = commit.index || (!commit.manifest && fs::exists(paths.index_file, ec));
  if (!commit.manifest && !has_index && snapshot.metadata->size() > 0)
    return fail(ErrorCode::IoError, msg::index_file_missing(paths.index_file.string()));
  snapshot.highest_id = drop_uncommitted_records(snapshot, paths.root, writer);
  if (!commit.texts) {
    // Texts kept beside the database by the archive layer of old.
    snapshot.texts = detail::import_legacy_texts(paths, *snapshot.metadata);
    snapshot.retired = detail::legacy_text_files(paths);
  }
  if (snapshot.texts) {
    // Texts of records the commit does not hold were never committed with them.
    for (const std::uint64_t id : snapshot.texts->ids())
      if (!snapshot.metadata->contains(id)) snapshot.texts->remove(id);
  }
  return snapshot;
}

}  // namespace

VectorDatabase::Impl::Impl(const DatabaseConfig& config) : config_(config), paths_(config.path) {}

VectorDatabase::Impl::~Impl() {
  sync_on_release();
  // Members go in reverse order: the lock last, after every file is closed.
}

void VectorDatabase::Impl::sync_on_release() noexcept {
  if (!ready_ || read_only_) return;
  std::string error;
  try {
    std::unique_lock lock(lock_);
    if (auto r = sync_locked(); !r) error = r.error().message;
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown exception";
  }
  // The data of the last successful sync is still whole on disk; what was
  // added since is lost, and only this line tells.
  if (!error.empty())
    log_line(logging::LogLevel::ERROR, "Failed to sync database " + paths_.root.string() + " on release: " + error,
             __LINE__);
}

void VectorDatabase::Impl::reset() noexcept {
  {
    // A thread attaching an encoder holds only this lock.
    const std::lock_guard guard(encoders_lock_);
    text_.reset();
    image_.reset();
    projections_.reset();
  }
  ready_ = false;
  slots_bound_ = false;
  read_only_ = false;
  refresh_before_query_ = false;
  rewrite_metadata_ = false;
  unsaved_ = false;
  next_id_ = 1;
  texts_.reset();
  user_files_.clear();
  user_files_changed_.clear();
  retired_files_.clear();
  metadata_.reset();
  vectors_.reset();
  index_.reset();
  // Released after the files it guards are closed.
  durability_.reset();
}

Result<void> VectorDatabase::Impl::init() {
  std::unique_lock lock(lock_);
  // Re-initialising reloads from disk: persist what is in memory first, and
  // release the old components (and the lock) before the new ones open the
  // same files.
  if (ready_ && !read_only_) (void)sync_locked();
  reset();
  auto opened = open_files();
  if (!opened) reset();
  return opened;
}

Result<void> VectorDatabase::Impl::open_files() {
  read_only_ = config_.read_only;
  refresh_before_query_ = read_only_ && config_.refresh_before_query;
  durability_ = std::make_unique<Durability>();
  durability_->fs = config_.file_system.get();
  std::error_code ec;
  if (read_only_) {
    // A reader takes no lock and creates nothing: it reads one commit into
    // memory and holds no file of it open afterwards.
    if (!fs::is_directory(paths_.root, ec)) return fail(ErrorCode::IoError, msg::DATABASE_NOT_FOUND);
    durability_->root_identity = io::identity_of(paths_.root);
    ZEL_ASSIGN_OR_RETURN(Snapshot snapshot, load_snapshot(paths_, config_, false));
    install_snapshot(snapshot);
    ready_ = true;
    return {};
  }
  ZEL_TRY(check_vector_settings(config_));
  ZEL_TRY(paths_.ensure_dirs());
  ZEL_ASSIGN_OR_RETURN(durability_->lock, io::FileLock::acquire(paths_.root / LOCK_FILE,
                                                                std::chrono::milliseconds(config_.lock_timeout_ms)));
  ZEL_TRY(recover_commit(paths_, durability_->fs));
  ZEL_ASSIGN_OR_RETURN(Snapshot snapshot, load_snapshot(paths_, config_, true));
  const bool has_index = snapshot.manifest ? snapshot.manifest->find(paths_.index_file.filename().string()) != nullptr
                                            : fs::exists(paths_.index_file, ec);
  const std::uint64_t highest = snapshot.highest_id;
  install_snapshot(snapshot);
  metadata_->set_file_system(durability_->fs);
  if (texts_) {
    ZEL_TRY(open_texts());
    // Texts of an older layout: the next commit brings them in.
    if (texts_->changed()) unsaved_ = true;
  }

  ZEL_TRY(open_vector_store());

  // Start above every id ever handed out, so a fresh add never draws one
  // again, not even one whose add was never committed; a record holding the
  // top id leaves none to draw.
  const std::optional<Manifest>& manifest = durability_->manifest;
  next_id_ = highest == std::numeric_limits<std::uint64_t>::max()
                 ? NO_IDS_LEFT
                 : std::max<std::uint64_t>({highest + 1, metadata_->size() + 1, manifest ? manifest->next_id : 0});

  rewrite_metadata_ = !manifest.has_value();
  write_config();
  // A new directory starts with a manifest, so that "no manifest" always
  // means files written before manifests existed.
  if (!durability_->manifest && !has_index && metadata_->size() == 0) {
    if (const auto digest = digest_file(paths_.config_file)) {
      const PendingFile config{paths_.config_file, *digest};
      if (commit_files(paths_, *durability_, std::span(&config, 1), next_id_)) rewrite_metadata_ = false;
    }
  }
  ready_ = true;
  return {};
}

void VectorDatabase::Impl::install_snapshot(Snapshot& snapshot) {
  // A query's ef_search stays installed across snapshots.
  if (index_) snapshot.index->set_ef_search(index_->ef_search());
  std::swap(index_, snapshot.index);
  std::swap(metadata_, snapshot.metadata);
  std::swap(texts_, snapshot.texts);
  std::swap(user_files_, snapshot.user_files);
  std::swap(retired_files_, snapshot.retired);
  std::swap(durability_->manifest, snapshot.manifest);
  // The index file records the metric, which wins over the configuration's.
  if (config_.metric != index_->config().metric) config_.metric = index_->config().metric;
}

Result<bool> VectorDatabase::Impl::refresh() {
  if (!ready_) return database_not_ready();
  // A writer holds the newest commit: its own.
  if (!read_only_) return false;
  const auto holds = [this](const std::optional<Manifest>& manifest) {
    std::shared_lock lock(lock_);
    return manifest == durability_->manifest;
  };
  // The common case, nothing new, reads one small file and waits on nothing.
  ZEL_ASSIGN_OR_RETURN(const auto newest, read_manifest(paths_.root / MANIFEST_FILE));
  if (holds(newest)) return false;
  const std::lock_guard serial(refresh_lock_);
  // Another thread may have moved to it meanwhile.
  if (holds(newest)) return false;
  // Read outside the database lock: queries go on with the old snapshot.
  // Checked on the commit read, under refresh_lock_, so that the commit
  // held cannot move on in between.
  ZEL_ASSIGN_OR_RETURN(Snapshot snapshot, load_snapshot(paths_, config_, false));
  ZEL_TRY(check_same_database(snapshot.manifest));
  {
    std::unique_lock lock(lock_);
    if (!ready_) return database_not_ready();
    install_snapshot(snapshot);
  }
  // The old snapshot is freed here, after the lock.
  return true;
}

Result<void> VectorDatabase::Impl::check_same_database(const std::optional<Manifest>& newest) const {
  // What was read before came from this directory; a directory gone, or
  // made anew in its place, is not a newer commit of the same database.
  if (durability_->root_identity != io::identity_of(paths_.root))
    return fail(ErrorCode::IoError, msg::database_replaced(paths_.root.string()));
  std::shared_lock lock(lock_);
  if (durability_->manifest && !newest) return fail(ErrorCode::IoError, msg::database_replaced(paths_.root.string()));
  if (durability_->manifest && newest->next_id < durability_->manifest->next_id)
    return fail(ErrorCode::IoError, msg::database_replaced(paths_.root.string()));
  return {};
}

void VectorDatabase::Impl::refresh_for_query() {
  const auto moved = refresh();
  if (moved) {
    if (refresh_failing_) {
      const std::lock_guard serial(refresh_lock_);
      refresh_error_.clear();
      refresh_failing_ = false;
    }
    return;
  }
  // The query answers from the commit it holds; the failure is logged once
  // until it changes or a refresh succeeds.
  const std::lock_guard serial(refresh_lock_);
  refresh_failing_ = true;
  if (moved.error().message == refresh_error_) return;
  refresh_error_ = moved.error().message;
  log_line(logging::LogLevel::WARN,
           "Failed to refresh database " + paths_.root.string() + ": " + refresh_error_ +
               "; answering from the commit it holds",
           __LINE__);
}

Result<void> VectorDatabase::Impl::open_vector_store() {
  slots_bound_ = false;
  if (config_.storage_layout == StorageLayout::IndexOnly) {
    // The index holds every vector: a vectors file left by the other layout
    // (a move cut short) goes.
    vectors_.reset();
    if (const int err = io::remove_file(paths_.vectors_file, durability_->fs))
      return io::failure(msg::failed_to_write_file(paths_.vectors_file.string()), err);
    return {};
  }
  if (vectors_) return {};
  VectorStoreConfig vc;
  vc.path = paths_.root;
  vc.dimension = config_.dimension;
  vc.initial_capacity = 10000;
  // The file keeps the length of 10 000 slots, but only blocks in use are
  // reserved: a small database takes little disk.
  vc.reserve_step = std::uint64_t{256} << 10;
  vc.file_system = durability_->fs;
  auto store = std::make_unique<VectorStore>(vc);
  ZEL_TRY(store->init());
  vectors_ = std::move(store);
  return {};
}

Result<void> VectorDatabase::Impl::open_texts() {
  const auto* committed = durability_->manifest ? durability_->manifest->find(paths_.texts_file.filename().string())
                                                : nullptr;
  return texts_->open_for_writing(paths_.texts_file,
                                  committed ? std::optional(committed->size) : std::nullopt, durability_->fs);
}

void VectorDatabase::Impl::discard() noexcept {
  std::unique_lock lock(lock_);
  reset();
}

Result<void> VectorDatabase::Impl::close() {
  std::unique_lock lock(lock_);
  if (!ready_) return {};
  if (!read_only_) ZEL_TRY(sync_locked());
  reset();
  return {};
}

}  // namespace zel
