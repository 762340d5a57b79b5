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

// id -> rank in list order (a repeated id keeps its later rank).
template <class Item>
std::unordered_map<std::uint64_t, std::uint64_t> ranks(const std::vector<Item>& items,
                                                       std::uint64_t first) {
  std::unordered_map<std::uint64_t, std::uint64_t> rank_of;
  rank_of.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) rank_of[items[i].id] = first + i;
  return rank_of;
}

}  // namespace

Result<std::vector<HybridResult>> HybridSearchEngine::combine(
    const std::vector<QueryResult>& vector_results, const std::vector<BM25Result>& lexical_results,
    std::uint64_t k) const {
  const HybridSearchConfig& config = state_->config;
  std::vector<HybridResult> out;
  if (vector_results.empty() && lexical_results.empty()) return out;

  std::unordered_map<std::uint64_t, HybridResult> merged;
  merged.reserve(vector_results.size() + lexical_results.size());
  for (const QueryResult& r : vector_results) {
    HybridResult& e = merged[r.id];
    e.id = r.id;
    e.vector_score = r.score;
    e.lexical_score = 0.0f;
    e.metadata = r.metadata;
  }
  for (const BM25Result& r : lexical_results) {
    HybridResult& e = merged[r.id];
    e.id = r.id;
    e.lexical_score = r.score;
    e.matched_keywords = r.matched_terms;
  }

  const std::uint64_t nv = vector_results.size();
  const std::uint64_t nl = lexical_results.size();
  switch (config.fusion) {
    case FusionMethod::WeightedSum: {
      float maxv = 0.0f;
      float maxl = 0.0f;
      for (const auto& [id, e] : merged) {
        maxv = std::max(maxv, e.vector_score);
        maxl = std::max(maxl, e.lexical_score);
      }
      maxv = normaliser(maxv);
      maxl = normaliser(maxl);
      for (auto& [id, e] : merged) {
        e.combined_score = std::fma(config.lexical_weight, e.lexical_score / maxl,
                                    config.vector_weight * (e.vector_score / maxv));
      }
      break;
    }
    case FusionMethod::RRF: {
      const auto vranks = ranks(vector_results, 1);
      const auto lranks = ranks(lexical_results, 1);
      for (auto& [id, e] : merged) {
        float score = 0.0f;
        if (const auto it = vranks.find(id); it != vranks.end()) {
          score += 1.0f / static_cast<float>(config.rrf_k + it->second);
        }
        if (const auto it = lranks.find(id); it != lranks.end()) {
          score += 1.0f / static_cast<float>(config.rrf_k + it->second);
        }
        e.combined_score = score;
      }
      break;
    }
    case FusionMethod::CombSUM:
    case FusionMethod::CombMNZ: {
      // Here the maxima run over the lists themselves, repeated ids included.
      float maxv = 0.0f;
      float maxl = 0.0f;
      for (const QueryResult& r : vector_results) maxv = std::max(maxv, r.score);
      for (const BM25Result& r : lexical_results) maxl = std::max(maxl, r.score);
      maxv = normaliser(maxv);
      maxl = normaliser(maxl);
      const bool mnz = config.fusion == FusionMethod::CombMNZ;
      for (auto& [id, e] : merged) {
        float score = e.vector_score / maxv + e.lexical_score / maxl;
        if (mnz) {
          const int systems = (e.vector_score > 0.0f ? 1 : 0) + (e.lexical_score > 0.0f ? 1 : 0);
          score *= static_cast<float>(systems);
        }
        e.combined_score = score;
      }
      break;
    }
    case FusionMethod::Borda: {
      const auto vranks = ranks(vector_results, 0);
      const auto lranks = ranks(lexical_results, 0);
      for (auto& [id, e] : merged) {
        float score = 0.0f;
        if (const auto it = vranks.find(id); it != vranks.end()) {
          score += static_cast<float>(nv - it->second);
        }
        if (const auto it = lranks.find(id); it != lranks.end()) {
          score += static_cast<float>(nl - it->second);
        }
        e.combined_score = score;
      }
      break;
    }
    default:
      break;  // an unknown method scores everything 0
  }

  out.reserve(merged.size());
  for (auto& [id, e] : merged) out.push_back(std::move(e));
  const auto by_score = [](const HybridResult& a, const HybridResult& b) {
    return detail::score_greater(a.combined_score, b.combined_score);
  };
  const auto keep = static_cast<std::size_t>(std::min<std::uint64_t>(k, out.size()));
  std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(keep), out.end(),
                    by_score);
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(keep), out.end());
  return out;
}

float HybridSearchEngine::weighted_sum(float vec_score, float lex_score, float vec_weight) {
  return std::fma(1.0f - vec_weight, lex_score, vec_weight * vec_score);
}

float HybridSearchEngine::reciprocal_rank_fusion(std::uint64_t vec_rank, std::uint64_t lex_rank,
                                                 std::uint64_t k) {
  return 1.0f / static_cast<float>(vec_rank + k) + 1.0f / static_cast<float>(lex_rank + k);
}

float HybridSearchEngine::comb_sum(float vec_score, float lex_score) { return vec_score + lex_score; }

float HybridSearchEngine::comb_mnz(float vec_score, float lex_score, std::uint64_t num_systems) {
  return (vec_score + lex_score) * static_cast<float>(num_systems);
}

}  // namespace zel::hybrid
