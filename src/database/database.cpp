// VectorDatabase: lifecycle, writes, persistence and counting.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "core/clock.hpp"
#include "core/file_io.hpp"
#include "database/not_ready.hpp"
#include "zel/database.hpp"
#include "zel/hnsw_index.hpp"
#include "zel/metadata_store.hpp"
#include "zel/vector_store.hpp"

namespace zel {

VectorDatabase::VectorDatabase(const DatabaseConfig& config) : config_(config), paths_(config.path) {}

VectorDatabase::~VectorDatabase() {
  if (!ready_) return;
  try {
    std::unique_lock lock(lock_);
    (void)sync_locked();
  } catch (...) {
    // A destructor never lets an exception out; the data of the last
    // successful sync is still whole on disk.
  }
  // Members go in reverse order: metadata, vectors, index.
}

VectorDatabase::VectorDatabase(VectorDatabase&& other) noexcept
    : config_(std::move(other.config_)),
      paths_(std::move(other.paths_)),
      index_(std::move(other.index_)),
      vectors_(std::move(other.vectors_)),
      metadata_(std::move(other.metadata_)),
      next_id_(other.next_id_),
      ready_(other.ready_),
      slots_bound_(other.slots_bound_) {
  other.reset();
}

VectorDatabase& VectorDatabase::operator=(VectorDatabase&& other) noexcept {
  if (this == &other) return *this;
  if (ready_) {
    try {
      std::unique_lock lock(lock_);
      (void)sync_locked();
    } catch (...) {
    }
  }
  reset();
  config_ = std::move(other.config_);
  paths_ = std::move(other.paths_);
  index_ = std::move(other.index_);
  vectors_ = std::move(other.vectors_);
  metadata_ = std::move(other.metadata_);
  next_id_ = other.next_id_;
  ready_ = other.ready_;
  slots_bound_ = other.slots_bound_;
  other.reset();
  return *this;
}

void VectorDatabase::reset() noexcept {
  ready_ = false;
  slots_bound_ = false;
  next_id_ = 1;
  metadata_.reset();
  vectors_.reset();
  index_.reset();
}

Result<void> VectorDatabase::init() {
  std::unique_lock lock(lock_);
  // Re-initialising reloads from disk: persist what is in memory first, and
  // release the old components before the new ones open the same files.
  if (ready_) (void)sync_locked();
  reset();

  ZEL_TRY(paths_.ensure_dirs());
  // A process killed during a sync leaves its temporary files behind.
  for (const auto* file : {&paths_.index_file, &paths_.metadata_file, &paths_.config_file}) {
    io::remove_stale_temporaries(*file);
  }

  std::error_code ec;
  if (std::filesystem::exists(paths_.index_file, ec)) {
    ZEL_ASSIGN_OR_RETURN(auto loaded, HnswIndex::load(paths_.index_file.string()));
    index_ = std::make_unique<HnswIndex>(std::move(loaded));
    // The index file does not record the rule; the configuration does.
    index_->set_neighbor_selection(config_.neighbor_selection);
  } else {
    index_ = std::make_unique<HnswIndex>(hnsw_config_for(config_));
  }

  VectorStoreConfig vc;
  vc.path = paths_.root;
  vc.dimension = config_.dimension;
  vc.initial_capacity = 10000;
  vectors_ = std::make_unique<VectorStore>(vc);
  ZEL_TRY(vectors_->init());

  metadata_ = std::make_unique<MetadataStore>(paths_.metadata_file);
  ZEL_TRY(metadata_->init());

  std::uint64_t highest = 0;
  for (const auto& md : metadata_->all()) highest = std::max(highest, md.id);
  slots_bound_ = false;

  // Start above every id in use, so a fresh add never draws a live one.
  next_id_ = std::max<std::uint64_t>(highest + 1, metadata_->size() + 1);

  // A failure to write the configuration is not fatal: the data files are
  // intact and the caller already holds the settings.
  (void)io::write_file_atomically(paths_.config_file, format_database_config(config_),
                                  std::string(msg::FAILED_TO_OPEN_FOR_WRITING));

  ready_ = true;
  return {};
}

std::uint64_t VectorDatabase::next_id() { return next_id_++; }

Result<void> VectorDatabase::bind_vector_slots() {
  if (slots_bound_) return {};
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
  if (vector.dim != config_.dimension) return fail(ErrorCode::DimensionMismatch, msg::DIMENSION_MISMATCH);
  // Checked before anything is touched: a record the metadata file cannot
  // hold would otherwise fail halfway through.
  ZEL_TRY(validate_metadata(metadata));

  std::unique_lock lock(lock_);
  ZEL_TRY(bind_vector_slots());
  // The counter starts above every id the metadata names; an indexed id
  // whose record was lost is skipped here.
  std::uint64_t id = next_id();
  while (index_->contains(id)) id = next_id();
  ZEL_TRY(index_->add(id, vector));

  bool in_store = false;
  bool in_metadata = false;
  auto undo = [&]() noexcept {
    if (in_metadata) (void)metadata_->remove(id);
    if (in_store) (void)vectors_->remove(id);
    (void)index_->remove(id);
  };
  try {
    if (auto r = vectors_->add(id, vector); !r) {
      undo();
      return fail(std::move(r).error());
    }
    in_store = true;
    Metadata record = metadata;
    record.id = id;
    in_metadata = true;  // the store may keep the record even when add fails
    if (auto r = metadata_->add(record); !r) {
      undo();
      return fail(std::move(r).error());
    }
  } catch (...) {
    undo();
    throw;
  }
  return id;
}

Result<std::uint64_t> VectorDatabase::add_text(std::string_view, const Metadata&, const IngestOptions&) {
  return fail(ErrorCode::NotImplemented, msg::TEXT_ENCODING_REQUIRES_ONNX);
}

Result<std::uint64_t> VectorDatabase::add_text(std::string_view text, DocumentType type, std::string_view date,
                                               const IngestOptions& options) {
  Metadata md;
  md.type = type;
  md.date = std::string(date);
  md.created_at = md.updated_at = now_ms();
  return add_text(text, md, options);
}

Result<std::uint64_t> VectorDatabase::add_image(const std::filesystem::path&, const Metadata&,
                                                const IngestOptions&) {
  return fail(ErrorCode::NotImplemented, msg::IMAGE_ENCODING_REQUIRES_ONNX);
}

Result<std::uint64_t> VectorDatabase::add_image(const std::filesystem::path& path, const IngestOptions& options) {
  Metadata md;
  md.type = DocumentType::Chart;
  md.source_file = path.string();
  const std::string name = path.filename().string();
  if (const auto dot = name.rfind('.'); dot != std::string::npos) md.asset = name.substr(0, dot);
  md.created_at = md.updated_at = now_ms();
  return add_image(path, md, options);
}

namespace {

template <class Item, class AddOne>
Result<std::vector<std::uint64_t>> add_each(std::span<const Item> items, std::span<const Metadata> metadatas,
                                            std::string_view size_message, AddOne add_one) {
  if (items.size() != metadatas.size()) return fail(ErrorCode::InvalidArgument, size_message);
  std::vector<std::uint64_t> ids;
  ids.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto r = add_one(items[i], metadatas[i]);
    if (!r) return fail(ErrorCode::InvalidData, msg::failed_at_index(i, r.error().message));
    ids.push_back(*r);
  }
  return ids;
}

}  // namespace

Result<std::vector<std::uint64_t>> VectorDatabase::add_texts(std::span<const std::string> texts,
                                                             std::span<const Metadata> metadatas) {
  return add_each(texts, metadatas, msg::TEXTS_METADATA_SIZE,
                  [this](const std::string& text, const Metadata& md) { return add_text(text, md, {}); });
}

Result<std::vector<std::uint64_t>> VectorDatabase::add_images(std::span<const std::filesystem::path> paths,
                                                              std::span<const Metadata> metadatas) {
  return add_each(paths, metadatas, msg::PATHS_METADATA_SIZE,
                  [this](const std::filesystem::path& path, const Metadata& md) { return add_image(path, md, {}); });
}

Result<void> VectorDatabase::update_metadata(std::uint64_t id, const Metadata& metadata) {
  if (!ready_) return database_not_ready();
  std::unique_lock lock(lock_);
  if (!index_->contains(id)) return fail(ErrorCode::NotFound, msg::VECTOR_ID_NOT_FOUND);
  Metadata record = metadata;
  record.id = id;
  return metadata_->update(record);
}

Result<void> VectorDatabase::remove(std::uint64_t id) {
  if (!ready_) return database_not_ready();
  std::unique_lock lock(lock_);
  ZEL_TRY(bind_vector_slots());
  ZEL_TRY(index_->remove(id));
  (void)vectors_->remove(id);
  (void)metadata_->remove(id);
  return {};
}

Result<void> VectorDatabase::sync() {
  if (!ready_) return database_not_ready();
  std::unique_lock lock(lock_);
  return sync_locked();
}

Result<void> VectorDatabase::sync_locked() {
  // Index first, metadata last: a crash in between leaves every indexed id
  // with its record (adds reach the metadata file as they happen).
  ZEL_TRY(index_->save(paths_.index_file.string()));
  ZEL_TRY(vectors_->sync());
  return metadata_->sync();
}

Result<void> VectorDatabase::compact() {
  if (!ready_) return database_not_ready();
  std::unique_lock lock(lock_);
  ZEL_TRY(bind_vector_slots());
  return vectors_->compact();
}

Result<void> VectorDatabase::rebuild_index() {
  if (!ready_) return database_not_ready();
  // A database opened read-only refuses here, before any work.
  std::unique_ptr<HnswIndex> fresh;
  const HnswIndex* built_from = nullptr;
  std::uint64_t changes = 0;
  {
    // Queries go on while the new graph is built; writers wait.
    std::shared_lock lock(lock_);
    built_from = index_.get();
    changes = index_->changes();
    ZEL_ASSIGN_OR_RETURN(HnswIndex built, index_->rebuilt(config_.neighbor_selection));
    fresh = std::make_unique<HnswIndex>(std::move(built));
  }
  std::unique_lock lock(lock_);
  if (index_.get() != built_from || index_->changes() != changes) {
    // A write (or another rebuild) came in between the two locks: build
    // again from what is there now, without letting anything in.
    ZEL_ASSIGN_OR_RETURN(HnswIndex built, index_->rebuilt(config_.neighbor_selection));
    fresh = std::make_unique<HnswIndex>(std::move(built));
  }
  return install_rebuilt(std::move(fresh));
}

Result<void> VectorDatabase::install_rebuilt(std::unique_ptr<HnswIndex> fresh) {
  // The configuration first, so that the rule of the new graph is on disk
  // before the graph is; on a later failure the old text goes back.
  std::optional<std::string> old_config;
  if (std::ifstream in(paths_.config_file, std::ios::binary); in) {
    old_config.emplace(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ZEL_TRY(io::write_file_atomically(paths_.config_file, format_database_config(config_),
                                    std::string(msg::FAILED_TO_OPEN_FOR_WRITING)));
  std::swap(index_, fresh);
  if (auto r = sync_locked(); !r) {
    std::swap(index_, fresh);
    if (old_config) {
      (void)io::write_file_atomically(paths_.config_file, *old_config, std::string(msg::FAILED_TO_OPEN_FOR_WRITING));
    }
    return r;
  }
  return {};
}

void VectorDatabase::optimize() {
  if (!ready_) return;
  std::unique_lock lock(lock_);
  index_->optimize();
}

std::uint64_t VectorDatabase::size() const {
  if (!ready_) return 0;
  std::shared_lock lock(lock_);
  return index_->size();
}

IndexStats VectorDatabase::stats() const {
  if (!ready_) return IndexStats{};
  std::shared_lock lock(lock_);
  return index_->stats();
}

Result<VectorDatabase> open_database(const std::filesystem::path& path) {
  const DatabasePaths paths(path);
  if (!paths.exists()) return fail(ErrorCode::IoError, msg::DATABASE_NOT_FOUND);
  std::error_code ec;
  std::ifstream in(paths.config_file, std::ios::binary);
  // A directory opens as a stream but cannot be read.
  if (!in || std::filesystem::is_directory(paths.config_file, ec)) {
    return fail(ErrorCode::IoError, msg::FAILED_TO_READ_CONFIG);
  }
  VectorDatabase db(read_database_config(in, path));
  ZEL_TRY(db.init());
  return db;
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
