// VectorDatabase: queries whose filters all hold inside the search
// (QueryOptions::complete_filters). Each query is planned from the metadata
// store's indexes: when few records can match, their vectors are scanned
// exactly; otherwise a graph search walks the whole graph but only admits
// matches, widening until it holds enough of them.
#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "database/database_impl.hpp"
#include "database/not_ready.hpp"
#include "storage/metadata_store.hpp"
#include "zel/hnsw_index.hpp"

namespace zel {
namespace {

// Nodes a graph search visits per unit of its list size, on the graphs the
// benchmarks build (m = 16): what the planner weighs an exact scan against.
constexpr double VISITS_PER_EF = 24.0;
// How much wider each retry of a one-hit-per-date graph search looks.
constexpr std::size_t WIDEN = 2;

bool nearer(const SearchResult& a, const SearchResult& b) {
  return a.distance < b.distance || (a.distance == b.distance && a.id < b.id);
}

RecordFilter record_filter(const QueryOptions& o) {
  return {o.type_filter, o.date_filter, o.date_from, o.date_to, o.asset_filter, o.bias_filter, o.asset_match};
}

bool any_field(const RecordFilter& f) {
  return f.type || f.date || f.date_from || f.date_to || f.asset || f.bias;
}

// An exact scan costs a distance per match (and a cheap test per listed
// id); a graph search that admits a share s of the nodes visits about
// VISITS_PER_EF x ef / s of them.
bool prefer_exact_scan(const RecordSelection& selection, std::uint64_t live, std::size_t ef) {
  const double matches = std::max(selection.estimated_matches(), 1.0);
  const double scan = matches + 0.05 * static_cast<double>(selection.candidate_count());
  const double graph = VISITS_PER_EF * static_cast<double>(ef) * static_cast<double>(live) / matches;
  return scan <= graph;
}

// Keeps the nearest hit of each date, in order, and returns the place in
// the given list of the k-th one kept (the list's length when fewer).
std::size_t one_per_date(std::vector<SearchResult>& hits, const RecordSelection& selection, std::size_t k) {
  std::unordered_set<std::uint32_t> seen;
  std::size_t kept = 0, depth = hits.size();
  for (std::size_t i = 0; i < hits.size(); ++i) {
    if (!seen.insert(selection.date_code(hits[i].id)).second) continue;
    if (++kept == k) depth = i;
    hits[kept - 1] = hits[i];
  }
  hits.resize(kept);
  return depth;
}

// The k nearest of `hits` (one per date when asked), nearest first.
std::vector<SearchResult> nearest_k(std::vector<SearchResult> hits, std::size_t k, bool per_date,
                                    const RecordSelection& selection) {
  if (per_date) {
    // Date codes are small and dense: the place of each date's best hit,
    // by code. (Every hit passed the selection, so it has a record.)
    constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> best;
    for (std::size_t i = 0; i < hits.size(); ++i) {
      const std::uint32_t code = selection.date_code(hits[i].id);
      if (code == RecordSelection::NO_DATE) continue;
      if (code >= best.size()) best.resize(std::size_t{code} + 1, NONE);
      if (best[code] == NONE || nearer(hits[i], hits[best[code]])) best[code] = i;
    }
    std::vector<SearchResult> firsts;
    for (const std::size_t i : best)
      if (i != NONE) firsts.push_back(hits[i]);
    hits.swap(firsts);
  }
  const std::size_t n = std::min(k, hits.size());
  std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(n), hits.end(), nearer);
  hits.resize(n);
  return hits;
}

}  // namespace

std::vector<std::uint64_t> VectorDatabase::Impl::matching_ids(const QueryOptions& options) const {
  if (!ready_) return {};
  std::shared_lock lock(lock_);
  if (!ready_) return {};
  std::vector<std::uint64_t> ids = metadata_->select(record_filter(options)).matching_ids();
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<SearchResult> VectorDatabase::Impl::search_complete(VectorView query, const QueryOptions& options,
                                                          std::size_t list_size) const {
  const std::size_t k = options.k;
  if (k == 0) return {};
  const RecordFilter filter = record_filter(options);
  const bool per_date = options.deduplicate_by_date;
  const RecordSelection selection = metadata_->select(filter);
  const auto exact_scan = [&] {
    return nearest_k(index_->distances_to(query, selection.matching_ids()), k, per_date, selection);
  };

  const std::uint64_t live = index_->size();
  std::size_t ef = std::max<std::size_t>(k, list_size);
  if (any_field(filter) && prefer_exact_scan(selection, live, ef)) return exact_scan();

  // Without a field to test, a record is not needed (as in a plain query).
  const bool by_record = any_field(filter) || per_date;
  const auto match = [&](std::uint64_t id) { return !by_record || selection.matches(id); };
  std::vector<SearchResult> hits;
  std::size_t found = 0;  // matches the last search reached
  for (;;) {
    hits = index_->search_matching(query, ef, match);
    found = hits.size();
    if (!per_date) break;
    // The search is most accurate near the top of its list: widen until
    // the k-th date's best hit lies in the first half (or nothing more can
    // be reached).
    const std::size_t depth = one_per_date(hits, selection, k);
    if (found < ef || ef >= live || (hits.size() >= k && 2 * depth < ef)) break;
    ef = std::min<std::size_t>(ef * WIDEN, live);
  }
  // The search ran out of nodes before k: unless it reached every possible
  // match, a graph cut in pieces (by heavy removal) may hide some.
  const std::uint64_t possible = std::min<std::uint64_t>(selection.candidate_count(), live);
  if (hits.size() < k && by_record && found < ef && found < possible) return exact_scan();
  hits.resize(std::min(hits.size(), k));
  return hits;
}

}  // namespace zel
