// VectorDatabase (its private implementation): adds, texts, updates and
// removals; the commit (sync) of everything the database holds; compaction
// and the index's rebuild.
#include <algorithm>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/checksum.hpp"
#include "core/file_io.hpp"
#include "core/parallel.hpp"
#include "database/commit.hpp"
#include "database/database_impl.hpp"
#include "database/legacy_texts.hpp"
#include "database/not_ready.hpp"
#include "database/text_store.hpp"
#include "storage/metadata_store.hpp"
#include "storage/vector_store.hpp"
#include "zel/hnsw_index.hpp"

namespace zel {

namespace {

namespace fs = std::filesystem;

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

void VectorDatabase::Impl::write_config() {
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

std::uint64_t VectorDatabase::Impl::next_id() {
  // 0 is never drawn: once the top id is out the counter stays there.
  if (next_id_ == NO_IDS_LEFT) return NO_IDS_LEFT;
  return next_id_++;
}

Result<detail::TextStore*> VectorDatabase::Impl::writable_texts() {
  if (!texts_) {
    if (!detail::usable_words_config(config_.words))
      return fail(ErrorCode::InvalidArgument, msg::BAD_WORDS_CONFIG);
    texts_ = std::make_unique<detail::TextStore>(config_.words);
    if (auto opened = open_texts(); !opened) {
      texts_.reset();
      return fail(std::move(opened).error());
    }
  }
  return texts_.get();
}

Result<void> VectorDatabase::Impl::bind_vector_slots() {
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

Result<std::uint64_t> VectorDatabase::Impl::add_vector(VectorView vector, const Metadata& metadata) {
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

Result<std::vector<std::uint64_t>> VectorDatabase::Impl::add_vectors(std::span<const float> vectors, std::uint32_t dim,
                                                               std::span<const Metadata> metadatas, int threads) {
  return add_rows(vectors, dim, metadatas, nullptr, threads);
}

Result<std::vector<std::uint64_t>> VectorDatabase::Impl::add_vectors(std::span<const float> vectors, std::uint32_t dim,
                                                               std::span<const Metadata> metadatas,
                                                               std::span<const std::string> texts, int threads) {
  return add_rows(vectors, dim, metadatas, &texts, threads);
}

Result<std::vector<std::uint64_t>> VectorDatabase::Impl::add_rows(std::span<const float> vectors, std::uint32_t dim,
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
        // The storage step's own code: a full disk stays NoSpace.
        Error error{r.error().code, msg::failed_at_index(stored, r.error().message)};
        undo();
        return fail(std::move(error));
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

Result<void> VectorDatabase::Impl::set_texts(std::span<const std::uint64_t> ids, std::span<const std::string> texts) {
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

Result<void> VectorDatabase::Impl::set_user_file(std::string_view name, std::string bytes) {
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

std::optional<std::string> VectorDatabase::Impl::user_file(std::string_view name) const {
  if (!ready_) return std::nullopt;
  std::shared_lock lock(lock_);
  if (!ready_) return std::nullopt;
  const auto it = user_files_.find(name);
  if (it == user_files_.end()) return std::nullopt;
  return it->second;
}

Result<void> VectorDatabase::Impl::reanalyse_words(const hybrid::BM25Config& config) {
  if (!ready_) return database_not_ready();
  if (read_only_) return database_read_only();
  if (!detail::usable_words_config(config)) return fail(ErrorCode::InvalidArgument, msg::BAD_WORDS_CONFIG);
  std::unique_lock lock(lock_);
  if (!ready_) return database_not_ready();
  config_.words = config;
  if (!texts_) return {};
  texts_->reanalyse(config);
  unsaved_ = true;
  return {};
}

Result<void> VectorDatabase::Impl::update_metadata(std::uint64_t id, const Metadata& metadata) {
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

Result<void> VectorDatabase::Impl::remove(std::uint64_t id) {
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

Result<void> VectorDatabase::Impl::sync() {
  if (!ready_) return database_not_ready();
  if (read_only_) return database_read_only();
  std::unique_lock lock(lock_);
  if (!ready_) return database_not_ready();
  return sync_locked();
}

Result<void> VectorDatabase::Impl::sync_locked(bool commit_config) {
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

Result<void> VectorDatabase::Impl::stage_texts(std::vector<PendingFile>& files, bool& texts_rewritten) {
  if (!texts_) return {};
  const std::string name = paths_.texts_file.filename().string();
  const bool committed = durability_->manifest && durability_->manifest->find(name) != nullptr;
  if (committed && !texts_->changed()) return {};
  ZEL_ASSIGN_OR_RETURN(const io::FileDigest digest,
                       texts_->prepare_commit(pending_path(paths_.texts_file), &texts_rewritten));
  files.push_back({paths_.texts_file, digest});
  return {};
}

Result<void> VectorDatabase::Impl::stage_user_files(std::vector<PendingFile>& files) {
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

Result<void> VectorDatabase::Impl::compact() {
  if (!ready_) return database_not_ready();
  if (read_only_) return database_read_only();
  std::unique_lock lock(lock_);
  if (!ready_) return database_not_ready();
  ZEL_TRY(bind_vector_slots());
  if (!vectors_) return {};
  unsaved_ = true;
  return vectors_->compact();
}

Result<void> VectorDatabase::Impl::rebuild_index(const RebuildOptions& options) {
  if (!ready_) return database_not_ready();
  if (read_only_) return database_read_only();
  // The settings asked for, over the database's own. The caller holds the lock.
  const auto wanted = [&] {
    DatabaseConfig settings = config_;
    settings.neighbor_selection = options.neighbor_selection.value_or(config_.neighbor_selection);
    settings.storage_layout = options.storage_layout.value_or(config_.storage_layout);
    settings.quantization = options.quantization.value_or(config_.quantization);
    settings.rerank_floats = options.rerank_floats.value_or(config_.rerank_floats);
    return settings;
  };
  const auto build = [this](const DatabaseConfig& settings) -> Result<std::unique_ptr<HnswIndex>> {
    ZEL_ASSIGN_OR_RETURN(HnswIndex built,
                         index_->rebuilt(settings.neighbor_selection, settings.quantization, settings.rerank_floats));
    return std::make_unique<HnswIndex>(std::move(built));
  };
  std::unique_ptr<HnswIndex> fresh;
  const HnswIndex* built_from = nullptr;
  std::uint64_t changes = 0;
  DatabaseConfig built_with;
  {
    // Queries go on while the new graph is built; writers wait.
    std::shared_lock lock(lock_);
    if (!ready_) return database_not_ready();
    built_from = index_.get();
    changes = index_->changes();
    built_with = wanted();
    ZEL_TRY(check_vector_settings(built_with));
    ZEL_ASSIGN_OR_RETURN(fresh, build(built_with));
  }
  std::unique_lock lock(lock_);
  if (!ready_) return database_not_ready();
  DatabaseConfig settings = wanted();
  if (index_.get() != built_from || index_->changes() != changes ||
      settings.neighbor_selection != built_with.neighbor_selection || settings.quantization != built_with.quantization ||
      settings.rerank_floats != built_with.rerank_floats) {
    // A write (or another rebuild) came in between the two locks: build
    // again from what is there now, without letting anything in.
    ZEL_ASSIGN_OR_RETURN(fresh, build(settings));
  }
  return install_rebuilt(std::move(fresh), std::move(settings));
}

namespace {

// Only what a rebuild changes is written: the dimension, metric and paths are
// read without the lock by calls that check their arguments first.
void take_index_settings(DatabaseConfig& config, const DatabaseConfig& from) {
  config.neighbor_selection = from.neighbor_selection;
  config.storage_layout = from.storage_layout;
  config.quantization = from.quantization;
  config.rerank_floats = from.rerank_floats;
}

}  // namespace

Result<void> VectorDatabase::Impl::install_rebuilt(std::unique_ptr<HnswIndex> fresh, DatabaseConfig settings) {
  // The new graph and the "config.json" naming its settings reach the disk
  // in one commit; on failure the old index and settings are back in force
  // and the old commit stays whole.
  const DatabaseConfig before = config_;
  std::swap(index_, fresh);
  take_index_settings(config_, settings);
  if (auto r = sync_locked(true); !r) {
    std::swap(index_, fresh);
    take_index_settings(config_, before);
    return r;
  }
  // Committed: the vectors file follows the layout now named in "config.json".
  if (config_.storage_layout == StorageLayout::VectorsFile && vectors_) return {};
  ZEL_TRY(open_vector_store());
  ZEL_TRY(bind_vector_slots());
  if (vectors_) return vectors_->sync();
  return {};
}

void VectorDatabase::Impl::optimize() {
  if (!ready_) return;
  std::unique_lock lock(lock_);
  if (!ready_) return;
  index_->optimize();
}

std::uint64_t VectorDatabase::Impl::size() const {
  if (!ready_) return 0;
  std::shared_lock lock(lock_);
  if (!ready_) return 0;
  return index_->size();
}

IndexStats VectorDatabase::Impl::stats() const {
  if (!ready_) return IndexStats{};
  std::shared_lock lock(lock_);
  if (!ready_) return IndexStats{};
  return index_->stats();
}

}  // namespace zel
