/*
 * Merges a vector-search result list and a BM25 result list into one ranked list of at most k
 * hybrid results. combine first folds both lists into one Entry per distinct id, using a hash map
 * from id to slot. It then scores every entry by the configured fusion method, partially sorts
 * entry indices by that score, and copies metadata and matched keywords only for the entries it
 * keeps. The engine's only state is the configuration given at construction, which combine only
 * reads. The four static helpers compute the single-pair formulas on their own.
 */
#include "zel/hybrid_search.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "hybrid/text_file.hpp"

namespace zel::hybrid {

struct HybridSearchEngine::State {
  HybridSearchConfig config;
};

HybridSearchEngine::HybridSearchEngine(const HybridSearchConfig& config)
    : state_(std::make_unique<State>(State{config})) {}
HybridSearchEngine::~HybridSearchEngine() = default;
HybridSearchEngine::HybridSearchEngine(HybridSearchEngine&&) noexcept = default;
HybridSearchEngine& HybridSearchEngine::operator=(HybridSearchEngine&&) noexcept = default;

namespace {

// A maximum over scores that starts at 0; one that stays 0 becomes 1 so
// that dividing by it is harmless.
float normaliser(float max) { return max == 0.0f ? 1.0f : max; }

// One merged id. Metadata and keywords stay in the input lists until the
// entry is known to be among the k returned, so only those are copied.
struct Entry {
  std::uint64_t id = 0;
  float vector_score = 0.0f;
  float lexical_score = 0.0f;
  float combined_score = 0.0f;
  std::uint64_t vector_rank = 0;  // position in the vector list (later occurrence)
  std::uint64_t lexical_rank = 0;
  bool in_vector = false;
  bool in_lexical = false;
  const std::optional<Metadata>* metadata = nullptr;
  const std::vector<std::string>* keywords = nullptr;
};

}  // namespace

Result<std::vector<HybridResult>> HybridSearchEngine::combine(
    const std::vector<QueryResult>& vector_results, const std::vector<BM25Result>& lexical_results,
    std::uint64_t k) const {
  const HybridSearchConfig& config = state_->config;
  std::vector<HybridResult> out;
  // Two empty inputs give an empty list whatever k is; in every other case a k of 0 also yields
  // nothing, through keep below.
  if (vector_results.empty() && lexical_results.empty()) return out;

  std::vector<Entry> entries;
  entries.reserve(vector_results.size() + lexical_results.size());
  std::unordered_map<std::uint64_t, std::uint32_t> index_of;
  index_of.reserve(vector_results.size() + lexical_results.size());
  // Returns the entry for id, appending a zeroed one the first time. The map stores positions
  // rather than pointers because push_back may reallocate entries.
  const auto entry = [&](std::uint64_t id) -> Entry& {
    const auto [it, inserted] = index_of.try_emplace(id, static_cast<std::uint32_t>(entries.size()));
    if (inserted) entries.push_back(Entry{.id = id});
    return entries[it->second];
  };
  // An id repeated in the vector list keeps the score, metadata and rank of its last occurrence.
  for (std::size_t i = 0; i < vector_results.size(); ++i) {
    const QueryResult& r = vector_results[i];
    Entry& e = entry(r.id);
    e.vector_score = r.score;
    e.lexical_score = 0.0f;
    e.metadata = &r.metadata;
    e.vector_rank = i;
    e.in_vector = true;
  }
  // The lexical pass runs second, so an id found in both lists keeps the vector pass's metadata
  // and adds its BM25 score, matched terms and rank; a repeated lexical id again keeps its last
  // occurrence.
  for (std::size_t i = 0; i < lexical_results.size(); ++i) {
    const BM25Result& r = lexical_results[i];
    Entry& e = entry(r.id);
    e.lexical_score = r.score;
    e.keywords = &r.matched_terms;
    e.lexical_rank = i;
    e.in_lexical = true;
  }

  const std::uint64_t nv = vector_results.size();
  const std::uint64_t nl = lexical_results.size();
  switch (config.fusion) {
    // Each score is divided by the largest of its kind among the merged entries, so each list's
    // top maps to 1. Example: vector scores 0.8 and 0.4, one lexical score 5, lexical_weight 0.3
    // and vector_weight 0.7; an id with 0.4 and 5 gets 0.3*1 + 0.7*0.5 = 0.65. The maxima start at
    // 0, so all-negative scores are divided by 1.
    case FusionMethod::WeightedSum: {
      float maxv = 0.0f;
      float maxl = 0.0f;
      for (const Entry& e : entries) {
        maxv = std::max(maxv, e.vector_score);
        maxl = std::max(maxl, e.lexical_score);
      }
      maxv = normaliser(maxv);
      maxl = normaliser(maxl);
      for (Entry& e : entries) {
        e.combined_score = std::fma(config.lexical_weight, e.lexical_score / maxl,
                                    config.vector_weight * (e.vector_score / maxv));
      }
      break;
    }
    // Example: with rrf_k 60, an id first in the vector list and third in the lexical list scores
    // 1/61 + 1/63. The in_* flags, not the scores, decide whether a list contributes, so a listed
    // id with score 0 still earns its term.
    case FusionMethod::RRF:
      // Ranks count from 1 here.
      for (Entry& e : entries) {
        float score = 0.0f;
        if (e.in_vector) score += 1.0f / static_cast<float>(config.rrf_k + e.vector_rank + 1);
        if (e.in_lexical) score += 1.0f / static_cast<float>(config.rrf_k + e.lexical_rank + 1);
        e.combined_score = score;
      }
      break;
    case FusionMethod::CombSUM:
    case FusionMethod::CombMNZ: {
      // Here the maxima run over the lists themselves, repeated ids included.
      float maxv = 0.0f;
      float maxl = 0.0f;
      // Unlike WeightedSum, these maxima also see scores that a later occurrence of the same id
      // overwrote.
      for (const QueryResult& r : vector_results) maxv = std::max(maxv, r.score);
      for (const BM25Result& r : lexical_results) maxl = std::max(maxl, r.score);
      maxv = normaliser(maxv);
      maxl = normaliser(maxl);
      const bool mnz = config.fusion == FusionMethod::CombMNZ;
      for (Entry& e : entries) {
        float score = e.vector_score / maxv + e.lexical_score / maxl;
        if (mnz) {
          // A system counts only when its score is above 0, not by membership. So normalised
          // scores 1 and 0.5 give 1.5 * 2 = 3, while a lexical score of exactly 0 counts once.
          const int systems = (e.vector_score > 0.0f ? 1 : 0) + (e.lexical_score > 0.0f ? 1 : 0);
          score *= static_cast<float>(systems);
        }
        e.combined_score = score;
      }
      break;
    }
    // Each list awards its length minus the zero-based rank. With 3 vector results the first earns
    // 3 and the last 1, and an id absent from a list earns 0 from it.
    case FusionMethod::Borda:
      for (Entry& e : entries) {
        float score = 0.0f;
        if (e.in_vector) score += static_cast<float>(nv - e.vector_rank);
        if (e.in_lexical) score += static_cast<float>(nl - e.lexical_rank);
        e.combined_score = score;
      }
      break;
    default:
      break;  // an unknown method scores everything 0
  }

  // Sorting (score, index) pairs leaves the larger Entry records in place. Only the first keep
  // positions end up ordered by detail::score_greater; the rest stay in unspecified order.
  std::vector<std::pair<float, std::uint32_t>> order;
  order.reserve(entries.size());
  for (std::uint32_t i = 0; i < entries.size(); ++i) order.emplace_back(entries[i].combined_score, i);
  const auto by_score = [](const auto& a, const auto& b) {
    return detail::score_greater(a.first, b.first);
  };
  // k is clipped to the number of distinct ids, so a large k returns every merged id.
  const auto keep = static_cast<std::size_t>(std::min<std::uint64_t>(k, order.size()));
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                    by_score);
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) {
    const Entry& e = entries[order[i].second];
    HybridResult& r = out.emplace_back();
    r.id = e.id;
    r.combined_score = e.combined_score;
    r.vector_score = e.vector_score;
    r.lexical_score = e.lexical_score;
    // A null pointer leaves the result field default: a lexical-only id gets no metadata, a
    // vector-only id no keywords.
    if (e.metadata != nullptr) r.metadata = *e.metadata;
    if (e.keywords != nullptr) r.matched_keywords = *e.keywords;
  }
  return out;
}

// The lexical weight is 1 - vec_weight, so the two weights sum to 1. Example: vec_weight 0.7,
// vec_score 0.5 and lex_score 1 give 0.3*1 + 0.35 = 0.65.
float HybridSearchEngine::weighted_sum(float vec_score, float lex_score, float vec_weight) {
  return std::fma(1.0f - vec_weight, lex_score, vec_weight * vec_score);
}

// The ranks are added to k unchanged, so this equals combine's RRF term only when callers pass
// ranks counting from 1.
float HybridSearchEngine::reciprocal_rank_fusion(std::uint64_t vec_rank, std::uint64_t lex_rank,
                                                 std::uint64_t k) {
  return 1.0f / static_cast<float>(vec_rank + k) + 1.0f / static_cast<float>(lex_rank + k);
}

float HybridSearchEngine::comb_sum(float vec_score, float lex_score) { return vec_score + lex_score; }

// num_systems is taken as given, whereas combine's CombMNZ counts positive scores itself.
float HybridSearchEngine::comb_mnz(float vec_score, float lex_score, std::uint64_t num_systems) {
  return (vec_score + lex_score) * static_cast<float>(num_systems);
}

}  // namespace zel::hybrid
