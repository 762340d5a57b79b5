// VectorDatabase (its private implementation): queries, filters, searches
// by words, look-ups, date listing and export.
#include <algorithm>
#include <fstream>
#include <limits>
#include <mutex>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/parallel.hpp"
#include "database/database_impl.hpp"
#include "database/not_ready.hpp"
#include "database/text_store.hpp"
#include "storage/metadata_store.hpp"
#include "zel/hnsw_index.hpp"

namespace zel {

// Shared path of the single-query calls: the argument checks run before any lock, the optional
// refresh runs before the shared lock is taken, and ready_ is read again under the lock because
// the database can stop being ready between the two reads. `answer` then runs under the lock with
// this query's ef, and its return type becomes the result's value type.
template <class Answer>
auto VectorDatabase::Impl::one_query(VectorView query, const QueryOptions& options, Answer&& answer)
    -> Result<decltype(answer(std::size_t{}))> {
  if (!ready_) return database_not_ready();
  if (query.dim != config_.dimension) return fail(ErrorCode::DimensionMismatch, msg::QUERY_DIMENSION_MISMATCH);
  if (!is_finite_vector(query)) return fail(ErrorCode::InvalidArgument, msg::NON_FINITE_QUERY);
  if (refresh_before_query_) refresh_for_query();
  std::shared_lock lock(lock_);
  if (!ready_) return database_not_ready();
  return answer(install_ef(options));
}

std::size_t VectorDatabase::Impl::install_ef(const QueryOptions& options) const {
  // set_ef_search is an atomic store in the index, so queries sharing the
  // lock may install their values concurrently; the last one stays, and
  // each query searches with its own.
  if (options.ef_search != 0) index_->set_ef_search(options.ef_search);
  // An ef_search of 0 in the options means the index's current setting is used and left unchanged.
  return options.ef_search != 0 ? options.ef_search : index_->ef_search();
}

Result<std::vector<QueryResult>> VectorDatabase::Impl::query_vector(VectorView query, const QueryOptions& options) {
  return one_query(query, options,
                   [&](std::size_t ef) { return apply_filters(index_hits(query, options, ef), options); });
}

Result<std::vector<SearchResult>> VectorDatabase::Impl::search_vector(VectorView query, const QueryOptions& options) {
  return one_query(query, options, [&](std::size_t ef) { return hits_of(query, options, ef); });
}

// Returns hits without records. When metadata is included and any post-search filter is set, the
// hits go through apply_filters, which also stops at k, and only id and distance are kept;
// otherwise the hits are just cut to k, since a filtered index search asks for 2k.
std::vector<SearchResult> VectorDatabase::Impl::hits_of(VectorView query, const QueryOptions& options,
                                                  std::size_t ef) const {
  std::vector<SearchResult> hits = index_hits(query, options, ef);
  // Only the filters applied after the search need the records.
  const bool by_record = options.include_metadata &&
                         (options.date_from || options.date_to || options.bias_filter || options.deduplicate_by_date);
  if (by_record) {
    std::vector<SearchResult> kept;
    for (const QueryResult& r : apply_filters(hits, options)) kept.push_back({r.id, r.distance});
    return kept;
  }
  hits.resize(std::min<std::size_t>(hits.size(), options.k));
  return hits;
}

// Same checks and lock order as one_query, without refresh or ef: the distances come straight from
// the index for the given ids.
Result<std::vector<SearchResult>> VectorDatabase::Impl::distances_to(VectorView query,
                                                               std::span<const std::uint64_t> ids) const {
  if (!ready_) return database_not_ready();
  if (query.dim != config_.dimension) return fail(ErrorCode::DimensionMismatch, msg::QUERY_DIMENSION_MISMATCH);
  if (!is_finite_vector(query)) return fail(ErrorCode::InvalidArgument, msg::NON_FINITE_QUERY);
  std::shared_lock lock(lock_);
  if (!ready_) return database_not_ready();
  return index_->distances_to(query, ids);
}

std::vector<SearchResult> VectorDatabase::Impl::index_hits(VectorView query, const QueryOptions& options,
                                                     std::size_t ef) const {
  // With complete_filters the whole search goes to search_complete and none of the paths below
  // run.
  if (options.complete_filters) return search_complete(query, options, ef);
  // The filtered search asks the index for 3 x 2k candidates; keep that
  // product from wrapping for absurd k (results are bounded by ef_search).
  const std::uint64_t k = std::min<std::uint64_t>(options.k, std::numeric_limits<std::size_t>::max() / 6);
  // Type, date and asset filters run inside the index search as a predicate on each candidate id,
  // and an id with no record fails it. Twice k hits are asked for so the post-search filters have
  // spares to drop; without these filters only k are asked for, so post-search filters can leave
  // fewer than k.
  if (options.type_filter || options.date_filter || options.asset_filter) {
    return index_->search_filtered(query, 2 * k, ef, [&](std::uint64_t id) {
      const auto md = metadata_->get(id);
      if (!md) return false;
      if (options.type_filter && md->type != *options.type_filter) return false;
      if (options.date_filter && md->date != *options.date_filter) return false;
      if (options.asset_filter && !asset_matches(md->asset, *options.asset_filter, options.asset_match)) return false;
      return true;
    });
  }
  return index_->search(query, k, ef);
}

template <class Row>
Result<void> VectorDatabase::Impl::for_each_query(std::span<const float> queries, std::uint32_t dim,
                                            const QueryOptions& options, int threads, Row&& row) {
  if (!ready_) return database_not_ready();
  // checked_rows validates the flat buffer against dim and the configured dimension and yields the
  // row count n; thread_count then picks the team size from `threads` and n, both before any lock.
  ZEL_ASSIGN_OR_RETURN(const std::size_t n, detail::checked_rows(queries, dim, config_.dimension,
                                                                 msg::QUERY_DIMENSION_MISMATCH, msg::NON_FINITE_QUERY));
  ZEL_ASSIGN_OR_RETURN(const std::size_t team, detail::thread_count(threads, n));
  if (refresh_before_query_) refresh_for_query();
  // The threads work under this shared lock; none outlives the call.
  std::shared_lock lock(lock_);
  if (!ready_) return database_not_ready();
  // ef is installed once for the whole batch, so every row searches with the same value.
  const std::size_t ef = install_ef(options);
  // Row i starts at offset i * dim: with dim 4, row 2 is floats 8 to 11.
  detail::parallel_for(n, team, [&](std::size_t i, std::size_t) { row(i, VectorView(queries.data() + i * dim, dim), ef); });
  return {};
}

Result<std::vector<std::vector<QueryResult>>> VectorDatabase::Impl::query_batch(std::span<const float> queries,
                                                                          std::uint32_t dim,
                                                                          const QueryOptions& options, int threads) {
  // Sized before validation, with dim 0 guarded against division by zero; each row writes only its
  // own slot out[i], so the threads need no further locking. A failing check returns before any
  // slot is filled.
  std::vector<std::vector<QueryResult>> out(dim == 0 ? 0 : queries.size() / dim);
  ZEL_TRY(for_each_query(queries, dim, options, threads, [&](std::size_t i, VectorView query, std::size_t ef) {
    out[i] = apply_filters(index_hits(query, options, ef), options);
  }));
  return out;
}

Result<std::vector<std::vector<SearchResult>>> VectorDatabase::Impl::search_batch(std::span<const float> queries,
                                                                           std::uint32_t dim,
                                                                           const QueryOptions& options, int threads) {
  std::vector<std::vector<SearchResult>> out(dim == 0 ? 0 : queries.size() / dim);
  ZEL_TRY(for_each_query(queries, dim, options, threads, [&](std::size_t i, VectorView query, std::size_t ef) {
    out[i] = hits_of(query, options, ef);
  }));
  return out;
}

// Runs under a lock the caller already holds.
std::vector<QueryResult> VectorDatabase::Impl::apply_filters(const std::vector<SearchResult>& hits,
                                                       const QueryOptions& options) const {
  std::vector<QueryResult> out;
  if (!ready_) return out;
  out.reserve(hits.size());
  std::unordered_set<std::string> seen_dates;
  for (const auto& hit : hits) {
    // Dropped hits do not count towards k: the loop stops only once k results are kept.
    if (out.size() >= options.k) break;
    // Similarity is 1 - distance: a distance of 0.25 gives 0.75.
    QueryResult result{hit.id, hit.distance, 1.0f - hit.distance, std::nullopt};
    if (options.include_metadata) {
      if (auto md = metadata_->get(hit.id)) {
        // Dates compare as strings, character by character.
        if (options.date_from && md->date < *options.date_from) continue;
        if (options.date_to && md->date > *options.date_to) continue;
        if (options.bias_filter && md->bias != *options.bias_filter) continue;
        // insert reports false for a date already seen, so only the first kept hit of each date
        // survives.
        if (options.deduplicate_by_date && !seen_dates.insert(md->date).second) continue;
        result.metadata = std::move(md);
      }
    }
    // Also reached by a hit whose record is missing: it is kept without metadata, and no
    // post-search filter applies to it.
    out.push_back(std::move(result));
  }
  return out;
}

std::vector<hybrid::BM25Result> VectorDatabase::Impl::search_words(const std::string& query, std::uint64_t k,
                                                             std::optional<std::span<const std::uint64_t>> among) const {
  // A k of 0, no text store, or a store with no indexed document gives an empty list without
  // searching; `among`, when given, limits the search to those ids, and the minimum score passed
  // is 0.
  if (!ready_ || k == 0) return {};
  std::shared_lock lock(lock_);
  if (!ready_ || !texts_ || texts_->words().document_count() == 0) return {};
  auto found = among ? texts_->words().search(query, k, 0.0f, *among) : texts_->words().search(query, k, 0.0f);
  // The only failure is a query without a word to search by: it finds nothing.
  return found ? std::move(*found) : std::vector<hybrid::BM25Result>{};
}

std::vector<std::pair<std::string, float>> VectorDatabase::Impl::term_weights(const std::string& query) const {
  if (!ready_) return {};
  std::shared_lock lock(lock_);
  if (!ready_ || !texts_) return {};
  return texts_->words().term_weights(query);
}

std::optional<std::string> VectorDatabase::Impl::text(std::uint64_t id) const {
  if (!ready_) return std::nullopt;
  std::shared_lock lock(lock_);
  if (!ready_ || !texts_) return std::nullopt;
  return texts_->text(id);
}

bool VectorDatabase::Impl::has_text(std::uint64_t id) const {
  if (!ready_) return false;
  std::shared_lock lock(lock_);
  return ready_ && texts_ && texts_->contains(id);
}

VectorDatabase::WordsStats VectorDatabase::Impl::words_stats() const {
  WordsStats stats;
  stats.config = config_.words;
  if (!ready_) return stats;
  std::shared_lock lock(lock_);
  if (!ready_ || !texts_) return stats;
  stats.texts = texts_->size();
  stats.indexed = texts_->words().document_count();
  stats.terms = texts_->words().term_count();
  // Without a ready database or text store, the stats carry only the configured word settings;
  // with a store, its own settings replace them, since it can have been loaded with settings read
  // from its file.
  stats.config = texts_->config();
  return stats;
}

std::optional<Vector> VectorDatabase::Impl::get_vector(std::uint64_t id) const {
  if (!ready_) return std::nullopt;
  std::shared_lock lock(lock_);
  if (!ready_) return std::nullopt;
  return index_->get_vector(id);
}

std::optional<Metadata> VectorDatabase::Impl::get_metadata(std::uint64_t id) const {
  if (!ready_) return std::nullopt;
  std::shared_lock lock(lock_);
  if (!ready_) return std::nullopt;
  return metadata_->get(id);
}

std::vector<Metadata> VectorDatabase::Impl::find_by_date(std::string_view date) const {
  if (!ready_) return {};
  std::shared_lock lock(lock_);
  if (!ready_) return {};
  return metadata_->find_by_date(date);
}

std::vector<Metadata> VectorDatabase::Impl::find_by_type(DocumentType type) const {
  if (!ready_) return {};
  std::shared_lock lock(lock_);
  if (!ready_) return {};
  return metadata_->find_by_type(type);
}

std::vector<Metadata> VectorDatabase::Impl::find_by_asset(std::string_view asset) const {
  if (!ready_) return {};
  std::shared_lock lock(lock_);
  if (!ready_) return {};
  return metadata_->find_by_asset(asset);
}

// Counts by building the whole list of records of that type.
std::uint64_t VectorDatabase::Impl::count_by_type(DocumentType type) const { return find_by_type(type).size(); }

Result<std::uint64_t> VectorDatabase::Impl::remove_by_date(std::string_view date) {
  if (!ready_) return database_not_ready();
  if (read_only_) return database_read_only();
  std::uint64_t removed = 0;
  // find_by_date takes and releases the shared lock itself before the removals start; each record
  // is then removed by id, and only removals that report success are counted.
  for (const auto& md : find_by_date(date)) {
    if (remove(md.id)) ++removed;
  }
  return removed;
}

std::vector<std::string> VectorDatabase::Impl::all_dates() const {
  if (!ready_) return {};
  std::shared_lock lock(lock_);
  if (!ready_) return {};
  std::unordered_set<std::string> set;
  for (auto& md : metadata_->all()) {
    // The set keeps each non-empty date once; the result is sorted as strings, ascending.
    if (!md.date.empty()) set.insert(std::move(md.date));
  }
  std::vector<std::string> dates(std::make_move_iterator(set.begin()), std::make_move_iterator(set.end()));
  std::sort(dates.begin(), dates.end());
  return dates;
}

namespace {

// One training-export line: the exported fields under their export keys
// (the type by name, market values only when present), sorted, compact.
std::string export_line(const Metadata& md) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& field : METADATA_FIELDS) {
    if (field.export_key.empty()) continue;
    const std::string key(field.export_key);
    switch (field.kind) {
      case FieldKind::Id: j[key] = md.id; break;
      case FieldKind::Type: j[key] = std::string(to_string(md.type)); break;
      case FieldKind::Text: j[key] = md.*field.text; break;
      case FieldKind::Market:
        // An absent market value adds no key; a present one is written as a double.
        if ((md.*field.market).has_value()) j[key] = static_cast<double>(*(md.*field.market));
        break;
      case FieldKind::Time: j[key] = md.*field.time; break;
    }
  }
  std::string line = j.dump();
  line.push_back('\n');
  return line;
}

}  // namespace

VectorDatabase::RecordsAndVectors VectorDatabase::Impl::records_and_vectors() const {
  RecordsAndVectors out;
  if (!ready_) return out;
  std::shared_lock lock(lock_);
  out.records = metadata_->all();
  // Records are sorted by id, and the vectors form one flat buffer of dim floats per record, row i
  // belonging to records[i].
  std::sort(out.records.begin(), out.records.end(), [](const Metadata& a, const Metadata& b) { return a.id < b.id; });
  const std::size_t dim = config_.dimension;
  out.vectors.resize(out.records.size() * dim);
  // Every record has its vector in the index (opening drops those that do
  // not); should one lack it all the same, the record is left out.
  std::size_t kept = 0;
  // Compaction in place: kept never exceeds i, so a record only moves backwards. With ids 3, 5, 9
  // and no vector for 5, record 9 moves to slot 1, kept ends at 2 and the vectors shrink to 2 *
  // dim.
  for (std::size_t i = 0; i < out.records.size(); ++i) {
    const std::optional<Vector> v = index_->get_vector(out.records[i].id);
    if (!v || v->dim != dim) continue;
    std::copy(v->data.begin(), v->data.end(), out.vectors.begin() + static_cast<std::ptrdiff_t>(kept * dim));
    if (kept != i) out.records[kept] = std::move(out.records[i]);
    ++kept;
  }
  out.records.resize(kept);
  out.vectors.resize(kept * dim);
  return out;
}

Result<void> VectorDatabase::Impl::export_training_data(const std::filesystem::path& output) const {
  if (!ready_) return database_not_ready();
  std::shared_lock lock(lock_);
  if (!ready_) return database_not_ready();
  // Truncating one of the database's own files would destroy it.
  for (const auto* own : {&paths_.metadata_file, &paths_.index_file, &paths_.vectors_file, &paths_.config_file}) {
    std::error_code ec;
    // equivalent reports false, with an error, when the output does not exist yet, so a new file
    // passes this check.
    if (std::filesystem::equivalent(output, *own, ec)) return fail(ErrorCode::IoError, msg::FAILED_TO_CREATE_OUTPUT);
  }
  // A plain stream, not a replace-by-rename: the output may be a device or
  // a pipe the caller names.
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  if (!out) return fail(ErrorCode::IoError, msg::FAILED_TO_CREATE_OUTPUT);
  // Lines follow the order metadata_->all() returns, not sorted by id.
  for (const auto& md : metadata_->all()) out << export_line(md);
  out.flush();
  // A full disk must not pass for a complete export.
  if (!out) return fail(ErrorCode::IoError, msg::failed_to_write_file(output.string()));
  return {};
}

}  // namespace zel
