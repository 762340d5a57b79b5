// VectorDatabase: lifecycle, writes, persistence and counting.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <spanstream>
#include <sstream>
#include <system_error>

#include "core/checksum.hpp"
#include "core/clock.hpp"
#include "core/file_io.hpp"
#include "core/parallel.hpp"
#include "database/commit.hpp"
#include "database/legacy_texts.hpp"
#include "database/not_ready.hpp"
#include "database/text_store.hpp"
#include "encoder/encoding.hpp"
#include "encoder/projection_file.hpp"
#include "index/mapped_index.hpp"
#include "logging/logger.hpp"
#include "storage/metadata_store.hpp"
#include "storage/vector_store.hpp"
#include "zel/database.hpp"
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

// Writes the text of `config` beside "config.json" for the next commit, or
// nothing when the file already holds it.
Result<std::optional<PendingFile>> stage_config(const DatabasePaths& paths, const DatabaseConfig& config) {
  const std::string text = format_database_config(config);
  const io::FileDigest want{text.size(), checksum::xxh3_64(text)};
  if (digest_file(paths.config_file) == want) return std::nullopt;
  ZEL_TRY(io::write_file_atomically(pending_path(paths.config_file), text,
                                    std::string(msg::FAILED_TO_OPEN_FOR_WRITING), config.file_system.get()));
  return PendingFile{paths.config_file, want};
}

// Whether `name` may be a caller's file of the database.
bool valid_user_file_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name == "." || name == ".." || name.ends_with(".pending") ||
      name.ends_with(".tmp") || name.find(".tmp.") != std::string_view::npos)
    return false;
  for (const char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-'))
      return false;
  }
  const DatabasePaths own("");
  for (const auto* file : {&own.vectors_file, &own.index_file, &own.metadata_file, &own.config_file, &own.texts_file,
                           &own.models_dir})
    if (file->filename() == name) return false;
  for (const auto legacy : detail::LEGACY_TEXT_FILES)
    if (legacy == name) return false;
  return name != MANIFEST_FILE && name != LOCK_FILE;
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

VectorDatabase::VectorDatabase(const DatabaseConfig& config) : config_(config), paths_(config.path) {}

VectorDatabase::~VectorDatabase() {
  sync_on_release();
  // Members go in reverse order: the lock last, after every file is closed.
}

void VectorDatabase::sync_on_release() noexcept {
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

VectorDatabase::VectorDatabase(VectorDatabase&& other) noexcept
    : config_(std::move(other.config_)),
      paths_(std::move(other.paths_)),
      index_(std::move(other.index_)),
      vectors_(std::move(other.vectors_)),
      metadata_(std::move(other.metadata_)),
      texts_(std::move(other.texts_)),
      user_files_(std::move(other.user_files_)),
      user_files_changed_(std::move(other.user_files_changed_)),
      retired_files_(std::move(other.retired_files_)),
      next_id_(other.next_id_),
      ready_(other.ready_.load()),
      slots_bound_(other.slots_bound_),
      read_only_(other.read_only_),
      refresh_before_query_(other.refresh_before_query_),
      unsaved_(other.unsaved_),
      rewrite_metadata_(other.rewrite_metadata_),
      durability_(std::move(other.durability_)),
      text_(std::move(other.text_)),
      image_(std::move(other.image_)),
      projections_(std::move(other.projections_)) {
  other.reset();
}

VectorDatabase& VectorDatabase::operator=(VectorDatabase&& other) noexcept {
  if (this == &other) return *this;
  sync_on_release();
  reset();
  config_ = std::move(other.config_);
  paths_ = std::move(other.paths_);
  index_ = std::move(other.index_);
  vectors_ = std::move(other.vectors_);
  metadata_ = std::move(other.metadata_);
  texts_ = std::move(other.texts_);
  user_files_ = std::move(other.user_files_);
  user_files_changed_ = std::move(other.user_files_changed_);
  retired_files_ = std::move(other.retired_files_);
  next_id_ = other.next_id_;
  ready_ = other.ready_.load();
  slots_bound_ = other.slots_bound_;
  text_ = std::move(other.text_);
  image_ = std::move(other.image_);
  projections_ = std::move(other.projections_);
  read_only_ = other.read_only_;
  refresh_before_query_ = other.refresh_before_query_;
  rewrite_metadata_ = other.rewrite_metadata_;
  unsaved_ = other.unsaved_;
  durability_ = std::move(other.durability_);
  other.reset();
  return *this;
}

void VectorDatabase::reset() noexcept {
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

Result<void> VectorDatabase::init() {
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

Result<void> VectorDatabase::open_files() {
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

void VectorDatabase::install_snapshot(Snapshot& snapshot) {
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

Result<bool> VectorDatabase::refresh() {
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

Result<void> VectorDatabase::check_same_database(const std::optional<Manifest>& newest) const {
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

void VectorDatabase::refresh_for_query() {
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

void VectorDatabase::write_config() {
  // A failure to write the configuration is not fatal: the data files are
  // intact and the caller already holds the settings.
  if (!durability_->manifest) {
    const std::string text = format_database_config(config_);
    if (digest_file(paths_.config_file) != io::FileDigest{text.size(), checksum::xxh3_64(text)})
      (void)io::write_file_atomically(paths_.config_file, text, std::string(msg::FAILED_TO_OPEN_FOR_WRITING),
                                      durability_->fs);
    return;
  }
  // Under a manifest the file changes only through a commit.
  const auto config = stage_config(paths_, config_);
  if (config && *config) (void)commit_files(paths_, *durability_, std::span(&**config, 1), next_id_);
}

std::uint64_t VectorDatabase::next_id() {
  // 0 is never drawn: once the top id is out the counter stays there.
  if (next_id_ == NO_IDS_LEFT) return NO_IDS_LEFT;
  return next_id_++;
}

Result<void> VectorDatabase::open_vector_store() {
  slots_bound_ = false;
  if (config_.storage_layout == StorageLayout::IndexOnly) {
    // The index holds every vector: a vectors file left by the other layout
    // (a move cut short) goes.
    vectors_.reset();
    if (const int err = io::remove_file(paths_.vectors_file, durability_->fs))
      return fail(ErrorCode::IoError, io::with_cause(msg::failed_to_write_file(paths_.vectors_file.string()), err));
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

Result<void> VectorDatabase::open_texts() {
  const auto* committed = durability_->manifest ? durability_->manifest->find(paths_.texts_file.filename().string())
                                                : nullptr;
  return texts_->open_for_writing(paths_.texts_file,
                                  committed ? std::optional(committed->size) : std::nullopt, durability_->fs);
}

Result<detail::TextStore*> VectorDatabase::writable_texts() {
  if (!texts_) {
    texts_ = std::make_unique<detail::TextStore>(config_.words);
    if (auto opened = open_texts(); !opened) {
      texts_.reset();
      return fail(std::move(opened).error());
    }
  }
  return texts_.get();
}

Result<void> VectorDatabase::bind_vector_slots() {
  if (slots_bound_ || !vectors_) return {};
  // The vectors file does not say which slot holds which id, so a reopened
  // store learns the live ids, with the index's copies of their vectors,
  // before its first write; until then it hands out no slot that may hold
  // one. Deferred to the first write so that opening to query stays cheap.
  // The index cannot list its ids, but every id it holds got its metadata
  // line when it was added, so the records name them.
  std::vector<std::uint64_t> live_ids;
  for (const auto& md : metadata_->all()) {
    if (index_->contains(md.id)) live_ids.push_back(md.id);
  }
  ZEL_TRY(vectors_->restore_ids(live_ids, [this](std::uint64_t id) { return index_->get_vector(id); }));
  slots_bound_ = true;
  return {};
}

Result<std::uint64_t> VectorDatabase::add_vector(VectorView vector, const Metadata& metadata) {
  if (!ready_) return database_not_ready();
  if (read_only_) return database_read_only();
  if (vector.dim != config_.dimension) return fail(ErrorCode::DimensionMismatch, msg::DIMENSION_MISMATCH);
  if (!is_finite_vector(vector)) return fail(ErrorCode::InvalidArgument, msg::NON_FINITE_VECTOR);
  // Checked before anything is touched: a record the metadata file cannot
  // hold would otherwise fail halfway through.
  ZEL_TRY(validate_metadata(metadata));

  std::unique_lock lock(lock_);
  if (!ready_) return database_not_ready();
  ZEL_TRY(bind_vector_slots());
  unsaved_ = true;
  // The counter starts above every id the metadata names; an indexed id
  // whose record was lost is skipped here.
  std::uint64_t id = next_id();
  while (id != NO_IDS_LEFT && index_->contains(id)) id = next_id();
  if (id == NO_IDS_LEFT) return fail(ErrorCode::CapacityExceeded, msg::IDS_EXHAUSTED);
  ZEL_TRY(index_->add(id, vector));

  bool in_store = false;
  bool in_metadata = false;
  auto undo = [&]() noexcept {
    if (in_metadata) (void)metadata_->remove(id);
    if (in_store) (void)vectors_->remove(id);
    (void)index_->remove(id);
  };
  try {
    if (vectors_) {
      if (auto r = vectors_->add(id, vector); !r) {
        undo();
        return fail(std::move(r).error());
      }
      in_store = true;
    }
    Metadata record = metadata;
    record.id = id;
    in_metadata = true;  // the store may keep the record even when add fails
    if (auto r = metadata_->add_validated(record); !r) {
      undo();
      return fail(std::move(r).error());
    }
  } catch (...) {
    undo();
    throw;
  }
  return id;
}

Result<std::vector<std::uint64_t>> VectorDatabase::add_vectors(std::span<const float> vectors, std::uint32_t dim,
                                                               std::span<const Metadata> metadatas, int threads) {
  return add_rows(vectors, dim, metadatas, nullptr, threads);
}

Result<std::vector<std::uint64_t>> VectorDatabase::add_vectors(std::span<const float> vectors, std::uint32_t dim,
                                                               std::span<const Metadata> metadatas,
                                                               std::span<const std::string> texts, int threads) {
  return add_rows(vectors, dim, metadatas, &texts, threads);
}

Result<std::vector<std::uint64_t>> VectorDatabase::add_rows(std::span<const float> vectors, std::uint32_t dim,
                                                            std::span<const Metadata> metadatas,
                                                            const std::span<const std::string>* texts, int threads) {
  if (!ready_) return database_not_ready();
  if (read_only_) return database_read_only();
  if (threads < 0) return fail(ErrorCode::InvalidArgument, msg::NEGATIVE_THREAD_COUNT);
  ZEL_ASSIGN_OR_RETURN(const std::size_t n, detail::checked_rows(vectors, dim, config_.dimension,
                                                                 msg::DIMENSION_MISMATCH, msg::NON_FINITE_VECTOR));
  if (!metadatas.empty() && metadatas.size() != n)
    return fail(ErrorCode::InvalidArgument, msg::VECTORS_METADATA_SIZE);
  if (texts != nullptr && texts->size() != n) return fail(ErrorCode::InvalidArgument, msg::VECTORS_TEXTS_SIZE);
  for (std::size_t i = 0; i < metadatas.size(); ++i) {
    if (auto r = validate_metadata(metadatas[i]); !r)
      return fail(ErrorCode::InvalidData, msg::failed_at_index(i, r.error().message));
  }
  std::vector<Metadata> records = metadatas.empty() ? std::vector<Metadata>(n) : std::vector<Metadata>(metadatas.begin(), metadatas.end());

  std::unique_lock lock(lock_);
  if (!ready_) return database_not_ready();
  ZEL_TRY(bind_vector_slots());
  unsaved_ = true;
  std::vector<std::uint64_t> ids;
  ids.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t id = next_id();
    while (id != NO_IDS_LEFT && index_->contains(id)) id = next_id();
    if (id == NO_IDS_LEFT) return fail(ErrorCode::CapacityExceeded, msg::IDS_EXHAUSTED);
    ids.push_back(id);
    records[i].id = id;
  }
  ZEL_TRY(index_->add_rows(ids, vectors, threads));

  // Storage failures undo the whole batch.
  std::size_t stored = 0;
  bool in_metadata = false;
  auto undo = [&]() noexcept {
    for (const std::uint64_t id : ids) {
      if (in_metadata) (void)metadata_->remove(id);
      (void)index_->remove(id);
    }
    for (std::size_t i = 0; i < stored; ++i) (void)vectors_->remove(ids[i]);
  };
  try {
    for (; vectors_ && stored < n; ++stored) {
      if (auto r = vectors_->add(ids[stored], VectorView(vectors.data() + stored * dim, dim)); !r) {
        const std::string message = msg::failed_at_index(stored, r.error().message);
        undo();
        return fail(ErrorCode::InvalidData, message);
      }
    }
    in_metadata = true;  // the store may keep the records even when the append fails
    if (auto r = metadata_->add_all_validated(records); !r) {
      undo();
      return fail(std::move(r).error());
    }
    // The texts last: the one step whose undo is not a plain removal.
    if (texts != nullptr) {
      auto store = writable_texts();
      auto kept = store ? (*store)->put(ids, *texts) : Result<void>(fail(std::move(store).error()));
      if (!kept) {
        undo();
        return fail(std::move(kept).error());
      }
    }
  } catch (...) {
    undo();
    throw;
  }
  return ids;
}

Result<void> VectorDatabase::set_texts(std::span<const std::uint64_t> ids, std::span<const std::string> texts) {
  if (!ready_) return database_not_ready();
  if (read_only_) return database_read_only();
  if (ids.size() != texts.size()) return fail(ErrorCode::InvalidArgument, msg::TEXTS_IDS_SIZE);
  std::unique_lock lock(lock_);
  if (!ready_) return database_not_ready();
  for (const std::uint64_t id : ids)
    if (!metadata_->contains(id)) return fail(ErrorCode::NotFound, msg::VECTOR_ID_NOT_FOUND);
  ZEL_ASSIGN_OR_RETURN(detail::TextStore * store, writable_texts());
  ZEL_TRY(store->put(ids, texts));
  unsaved_ = true;
  return {};
}

Result<void> VectorDatabase::set_user_file(std::string_view name, std::string bytes) {
  if (!ready_) return database_not_ready();
  if (read_only_) return database_read_only();
  if (!valid_user_file_name(name)) return fail(ErrorCode::InvalidArgument, msg::BAD_USER_FILE_NAME);
  std::unique_lock lock(lock_);
  if (!ready_) return database_not_ready();
  const auto it = user_files_.find(name);
  if (it != user_files_.end() && it->second == bytes) return {};
  user_files_.insert_or_assign(std::string(name), std::move(bytes));
  user_files_changed_.emplace(name);
  unsaved_ = true;
  return {};
}

std::optional<std::string> VectorDatabase::user_file(std::string_view name) const {
  if (!ready_) return std::nullopt;
  std::shared_lock lock(lock_);
  if (!ready_) return std::nullopt;
  const auto it = user_files_.find(name);
  if (it == user_files_.end()) return std::nullopt;
  return it->second;
}

std::vector<hybrid::BM25Result> VectorDatabase::search_words(const std::string& query, std::uint64_t k,
                                                             std::optional<std::span<const std::uint64_t>> among) const {
  if (!ready_ || k == 0) return {};
  std::shared_lock lock(lock_);
  if (!ready_ || !texts_ || texts_->words().document_count() == 0) return {};
  auto found = among ? texts_->words().search(query, k, 0.0f, *among) : texts_->words().search(query, k, 0.0f);
  // The only failure is a query without a word to search by: it finds nothing.
  return found ? std::move(*found) : std::vector<hybrid::BM25Result>{};
}

std::vector<std::pair<std::string, float>> VectorDatabase::term_weights(const std::string& query) const {
  if (!ready_) return {};
  std::shared_lock lock(lock_);
  if (!ready_ || !texts_) return {};
  return texts_->words().term_weights(query);
}

std::optional<std::string> VectorDatabase::text(std::uint64_t id) const {
  if (!ready_) return std::nullopt;
  std::shared_lock lock(lock_);
  if (!ready_ || !texts_) return std::nullopt;
  return texts_->text(id);
}

bool VectorDatabase::has_text(std::uint64_t id) const {
  if (!ready_) return false;
  std::shared_lock lock(lock_);
  return ready_ && texts_ && texts_->contains(id);
}

VectorDatabase::WordsStats VectorDatabase::words_stats() const {
  WordsStats stats;
  stats.config = config_.words;
  if (!ready_) return stats;
  std::shared_lock lock(lock_);
  if (!ready_ || !texts_) return stats;
  stats.texts = texts_->size();
  stats.indexed = texts_->words().document_count();
  stats.terms = texts_->words().term_count();
  stats.config = texts_->config();
  return stats;
}

Result<void> VectorDatabase::reanalyse_words(const hybrid::BM25Config& config) {
  if (!ready_) return database_not_ready();
  if (read_only_) return database_read_only();
  std::unique_lock lock(lock_);
  if (!ready_) return database_not_ready();
  config_.words = config;
  if (!texts_) return {};
  texts_->reanalyse(config);
  unsaved_ = true;
  return {};
}

Result<void> VectorDatabase::update_metadata(std::uint64_t id, const Metadata& metadata) {
  if (!ready_) return database_not_ready();
  if (read_only_) return database_read_only();
  std::unique_lock lock(lock_);
  if (!ready_) return database_not_ready();
  if (!index_->contains(id)) return fail(ErrorCode::NotFound, msg::VECTOR_ID_NOT_FOUND);
  Metadata record = metadata;
  record.id = id;
  ZEL_TRY(metadata_->update(record));
  unsaved_ = true;
  return {};
}

Result<void> VectorDatabase::remove(std::uint64_t id) {
  if (!ready_) return database_not_ready();
  if (read_only_) return database_read_only();
  std::unique_lock lock(lock_);
  if (!ready_) return database_not_ready();
  ZEL_TRY(bind_vector_slots());
  ZEL_TRY(index_->remove(id));
  unsaved_ = true;
  if (vectors_) (void)vectors_->remove(id);
  (void)metadata_->remove(id);
  if (texts_) texts_->remove(id);
  return {};
}

Result<void> VectorDatabase::sync() {
  if (!ready_) return database_not_ready();
  if (read_only_) return database_read_only();
  std::unique_lock lock(lock_);
  if (!ready_) return database_not_ready();
  return sync_locked();
}

void VectorDatabase::discard() noexcept {
  std::unique_lock lock(lock_);
  reset();
}

Result<void> VectorDatabase::close() {
  std::unique_lock lock(lock_);
  if (!ready_) return {};
  if (!read_only_) ZEL_TRY(sync_locked());
  reset();
  return {};
}


Result<void> VectorDatabase::sync_locked(bool commit_config) {
  if (read_only_) return database_read_only();
  ZEL_TRY(finish_renames(*durability_));
  // Nothing changed since the last commit: write nothing at all, not even
  // the same bytes again (no file, no mtime, no fsync).
  const std::string config_name = paths_.config_file.filename().string();
  const bool committed = durability_->manifest && durability_->manifest->find(config_name) != nullptr;
  if (!unsaved_ && !commit_config && !rewrite_metadata_ && committed) return {};
  std::vector<PendingFile> files;
  bool config_staged = false;
  if (commit_config) {
    ZEL_ASSIGN_OR_RETURN(const auto config, stage_config(paths_, config_));
    if (config) files.push_back(*config);
    config_staged = config.has_value();
  }
  // The metadata first: the index file's save fsyncs the directory, which
  // makes both pending names durable before the manifest names them.
  const bool metadata_changed = metadata_->dirty() || rewrite_metadata_;
  if (metadata_changed && !rewrite_metadata_ && metadata_->only_appended()) {
    // Only adds since the file was last whole: it is committed as it
    // stands, its appended lines included, without a rewrite.
    ZEL_ASSIGN_OR_RETURN(const SavedDigest appended, metadata_->sync_appended());
    files.push_back({paths_.metadata_file, io::FileDigest{appended.size, appended.checksum}});
  } else if (metadata_changed) {
    const fs::path pending = pending_path(paths_.metadata_file);
    ZEL_ASSIGN_OR_RETURN(const std::uint64_t checksum, metadata_->write_snapshot(pending, false));
    std::error_code ec;
    const auto size = fs::file_size(pending, ec);
    if (ec) return fail(ErrorCode::IoError, msg::failed_to_write_file(pending.string()));
    files.push_back({paths_.metadata_file, io::FileDigest{size, checksum}});
  }
  bool texts_rewritten = false;
  ZEL_TRY(stage_texts(files, texts_rewritten));
  ZEL_TRY(stage_user_files(files));
  // Hashed as it is written: no second pass over the file.
  SavedDigest saved;
  ZEL_TRY(index_->save(pending_path(paths_.index_file).string(),
                       SaveOptions{.digest = &saved, .file_system = durability_->fs}));
  files.push_back({paths_.index_file, io::FileDigest{saved.size, saved.checksum}});
  if (vectors_) ZEL_TRY(vectors_->sync());
  if (!config_staged && !committed) {
    if (const auto digest = digest_file(paths_.config_file)) files.push_back({paths_.config_file, *digest});
  }
  // Holds the commit point: from there on the new files are the database.
  ZEL_TRY(commit_files(paths_, *durability_, files, next_id_));
  unsaved_ = false;
  // A rename cut short leaves the committed copies under their pending
  // names until the next commit moves them: appending to the old files
  // meanwhile would be lost, so those files are written whole next time.
  const bool in_place = durability_->renames_pending.empty();
  if (metadata_changed) {
    metadata_->snapshot_installed();
    rewrite_metadata_ = !in_place;
  }
  user_files_changed_.clear();
  Result<void> after = {};
  if (texts_) after = texts_->committed(texts_rewritten, in_place);
  // The commit now holds the texts that files of an older layout stood in for.
  if (texts_) {
    for (const auto& file : std::exchange(retired_files_, {})) (void)io::remove_file(file, durability_->fs);
  }
  return after;
}

Result<void> VectorDatabase::stage_texts(std::vector<PendingFile>& files, bool& texts_rewritten) {
  if (!texts_) return {};
  const std::string name = paths_.texts_file.filename().string();
  const bool committed = durability_->manifest && durability_->manifest->find(name) != nullptr;
  if (committed && !texts_->changed()) return {};
  ZEL_ASSIGN_OR_RETURN(const io::FileDigest digest,
                       texts_->prepare_commit(pending_path(paths_.texts_file), &texts_rewritten));
  files.push_back({paths_.texts_file, digest});
  return {};
}

Result<void> VectorDatabase::stage_user_files(std::vector<PendingFile>& files) {
  for (const auto& name : user_files_changed_) {
    const std::string& bytes = user_files_.find(name)->second;
    const fs::path target = paths_.root / name;
    // The directory is synced with the index file's, before the manifest names it.
    ZEL_ASSIGN_OR_RETURN(io::AtomicFile out, io::AtomicFile::create(pending_path(target),
                                                                    msg::failed_to_open_for_writing(target.string()),
                                                                    durability_->fs));
    out.write(bytes);
    ZEL_TRY(out.commit(false));
    files.push_back({target, io::FileDigest{bytes.size(), checksum::xxh3_64(bytes)}});
  }
  return {};
}

Result<void> VectorDatabase::compact() {
  if (!ready_) return database_not_ready();
  if (read_only_) return database_read_only();
  std::unique_lock lock(lock_);
  if (!ready_) return database_not_ready();
  ZEL_TRY(bind_vector_slots());
  if (!vectors_) return {};
  unsaved_ = true;
  return vectors_->compact();
}

Result<void> VectorDatabase::rebuild_index() {
  if (!ready_) return database_not_ready();
  if (read_only_) return database_read_only();
  std::unique_ptr<HnswIndex> fresh;
  const HnswIndex* built_from = nullptr;
  std::uint64_t changes = 0;
  {
    // Queries go on while the new graph is built; writers wait.
    std::shared_lock lock(lock_);
    if (!ready_) return database_not_ready();
    built_from = index_.get();
    changes = index_->changes();
    ZEL_ASSIGN_OR_RETURN(HnswIndex built, index_->rebuilt(config_.neighbor_selection, config_.quantization));
    fresh = std::make_unique<HnswIndex>(std::move(built));
  }
  std::unique_lock lock(lock_);
  if (!ready_) return database_not_ready();
  if (index_.get() != built_from || index_->changes() != changes) {
    // A write (or another rebuild) came in between the two locks: build
    // again from what is there now, without letting anything in.
    ZEL_ASSIGN_OR_RETURN(HnswIndex built, index_->rebuilt(config_.neighbor_selection, config_.quantization));
    fresh = std::make_unique<HnswIndex>(std::move(built));
  }
  return install_rebuilt(std::move(fresh));
}

Result<void> VectorDatabase::install_rebuilt(std::unique_ptr<HnswIndex> fresh) {
  // The new graph and the "config.json" naming its rule reach the disk in
  // one commit; on failure the old index is back in force and the old
  // commit stays whole.
  std::swap(index_, fresh);
  if (auto r = sync_locked(true); !r) {
    std::swap(index_, fresh);
    return r;
  }
  // Committed: the vectors file follows the layout now named in "config.json".
  if (config_.storage_layout == StorageLayout::VectorsFile && vectors_) return {};
  ZEL_TRY(open_vector_store());
  ZEL_TRY(bind_vector_slots());
  if (vectors_) return vectors_->sync();
  return {};
}

void VectorDatabase::optimize() {
  if (!ready_) return;
  std::unique_lock lock(lock_);
  if (!ready_) return;
  index_->optimize();
}

std::uint64_t VectorDatabase::size() const {
  if (!ready_) return 0;
  std::shared_lock lock(lock_);
  if (!ready_) return 0;
  return index_->size();
}

IndexStats VectorDatabase::stats() const {
  if (!ready_) return IndexStats{};
  std::shared_lock lock(lock_);
  if (!ready_) return IndexStats{};
  return index_->stats();
}

Result<VectorDatabase> open_database(const std::filesystem::path& path, const OpenOptions& options) {
  const DatabasePaths paths(path);
  if (!paths.exists()) return fail(ErrorCode::IoError, msg::DATABASE_NOT_FOUND);
  std::error_code ec;
  // A directory opens as a stream but cannot be read.
  if (std::filesystem::is_directory(paths.config_file, ec)) return fail(ErrorCode::IoError, msg::FAILED_TO_READ_CONFIG);
  // Checked before it is parsed, so that damage is reported as such.
  ZEL_ASSIGN_OR_RETURN(const PinnedCommit commit, pin_commit(paths, Pin::ConfigOnly, options.read_only));
  std::string text;
  if (commit.config) {
    text = commit.config->bytes();
  } else {
    std::ifstream in(paths.config_file, std::ios::binary);
    if (!in) return fail(ErrorCode::IoError, msg::FAILED_TO_READ_CONFIG);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::istringstream in(text);
  DatabaseConfig config = read_database_config(in, path);
  config.read_only = options.read_only;
  config.refresh_before_query = options.refresh_before_query;
  config.lock_timeout_ms = options.lock_timeout_ms;
  config.file_system = options.file_system;
  VectorDatabase db(config);
  ZEL_TRY(db.init());
  return db;
}

Result<VectorDatabase> open_database(const std::filesystem::path& path, bool read_only) {
  OpenOptions options;
  options.read_only = read_only;
  return open_database(path, options);
}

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
