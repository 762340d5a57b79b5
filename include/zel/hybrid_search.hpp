// HybridSearchEngine: merges a vector result list (QueryResult, nearest
// first) and a BM25 result list for the same query into one ranking, by one
// of five fusion methods. It holds only its configuration: combine and the
// static formulas are safe to call from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zel/bm25_engine.hpp"
#include "zel/metadata.hpp"
#include "zel/query_result.hpp"
#include "zel/result.hpp"

namespace zel::hybrid {

enum class FusionMethod : std::uint32_t {
  WeightedSum = 0,  // weighted max-normalised scores
  RRF = 1,          // reciprocal rank fusion
  CombSUM = 2,      // sum of max-normalised scores
  CombMNZ = 3,      // CombSUM times the number of lists scoring above 0
  Borda = 4,        // Borda count over both rankings
};

struct HybridSearchConfig {
  float vector_weight = 0.7f;   // WeightedSum only
  float lexical_weight = 0.3f;  // WeightedSum only
  FusionMethod fusion = FusionMethod::RRF;
  std::uint64_t rrf_k = 60;     // RRF only
  bool rerank = true;           // carried for callers; combine does not read it
};

struct HybridResult {
  std::uint64_t id = 0;
  float combined_score = 0.0f;
  float vector_score = 0.0f;   // 0 when absent from the vector list
  float lexical_score = 0.0f;  // 0 when absent from the lexical list
  std::optional<Metadata> metadata;            // from the vector result
  std::vector<std::string> matched_keywords;   // from the BM25 result
};

class HybridSearchEngine {
 public:
  explicit HybridSearchEngine(const HybridSearchConfig& config = {});
  ~HybridSearchEngine();
  HybridSearchEngine(HybridSearchEngine&&) noexcept;
  HybridSearchEngine& operator=(HybridSearchEngine&&) noexcept;
  HybridSearchEngine(const HybridSearchEngine&) = delete;
  HybridSearchEngine& operator=(const HybridSearchEngine&) = delete;

  // The first `k` items of both lists merged by id, highest combined score
  // first (ties in no defined order). An id repeated within one list keeps
  // its later values. Always succeeds.
  Result<std::vector<HybridResult>> combine(const std::vector<QueryResult>& vector_results,
                                            const std::vector<BM25Result>& lexical_results,
                                            std::uint64_t k) const;

  // vec_weight · vec_score + (1 − vec_weight) · lex_score, the second
  // product fused into the sum.
  static float weighted_sum(float vec_score, float lex_score, float vec_weight);
  // 1/(vec_rank + k) + 1/(lex_rank + k); ranks are used as given.
  static float reciprocal_rank_fusion(std::uint64_t vec_rank, std::uint64_t lex_rank,
                                      std::uint64_t k);
  static float comb_sum(float vec_score, float lex_score);
  static float comb_mnz(float vec_score, float lex_score, std::uint64_t num_systems);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zel::hybrid
