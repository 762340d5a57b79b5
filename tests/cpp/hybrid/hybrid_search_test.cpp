/*
 * Checks how the hybrid engine fuses a vector hit list and a BM25 hit list. It covers each fusion
 * method's scores on one fixed input, which fields each side contributes, the top-k cut, repeated
 * ids, degenerate and NaN scores, and the static formulas. Each case runs combine with a default
 * config that changes only the fusion method, so the expected numbers reflect its defaults: a 0.7
 * vector weight and ranks adding 1/61 for a first place.
 */
#include "zel/hybrid_search.hpp"

#include <cmath>
#include <limits>
#include <map>

#include "test_util.hpp"

namespace zel::hybrid {
namespace {

// Distance is 1 minus the score and the metadata echoes the id, so a test can tell whose metadata
// survived fusion.
QueryResult vec(std::uint64_t id, float score) {
  QueryResult r;
  r.id = id;
  r.score = score;
  r.distance = 1.0f - score;
  Metadata m;
  m.id = id;
  m.date = "2026-01-0" + std::to_string(id % 10);
  r.metadata = m;
  return r;
}

BM25Result lex(std::uint64_t id, float score) {
  return BM25Result{id, score, {"term" + std::to_string(id)}};
}

std::map<std::uint64_t, float> scores_of(const std::vector<HybridResult>& results) {
  std::map<std::uint64_t, float> out;
  for (const auto& r : results) out[r.id] = r.combined_score;
  return out;
}

// k defaults to 100, more than any list here holds, so only an explicit k cuts the output.
std::vector<HybridResult> combine(FusionMethod method, const std::vector<QueryResult>& v,
                                  const std::vector<BM25Result>& l, std::uint64_t k = 100) {
  HybridSearchConfig config;
  config.fusion = method;
  auto r = HybridSearchEngine(config).combine(v, l, k);
  EXPECT_TRUE(r.has_value());
  return std::move(r).value();
}

TEST(HybridSearch, EachMethodScoresAsDefined) {
  const std::vector<QueryResult> v = {vec(1, 0.8f), vec(2, 0.4f), vec(3, -0.2f)};
  const std::vector<BM25Result> l = {lex(1, 6.0f), lex(4, 3.0f)};
  // The maxima are 0.8 and 6. WeightedSum divides each side by its maximum and weighs them 0.7 to
  // 0.3. RRF adds 1/(61 + position) per list. CombMNZ multiplies the CombSUM total by the count of
  // lists scoring above 0. Borda adds list size minus position, so id 1 gets 3 + 2. An unknown
  // method scores 0.
  const struct {
    FusionMethod method;
    std::map<std::uint64_t, float> want;
  } cases[] = {
      {FusionMethod::WeightedSum,
       {{1, 1.0f},
        {2, 0.7f * 0.5f},
        {3, 0.7f * (-0.2f / 0.8f)},
        {4, std::fma(0.3f, 0.5f, 0.0f)}}},
      {FusionMethod::RRF,
       {{1, 1.0f / 61 + 1.0f / 61}, {2, 1.0f / 62}, {3, 1.0f / 63}, {4, 1.0f / 62}}},
      {FusionMethod::CombSUM, {{1, 2.0f}, {2, 0.5f}, {3, -0.25f}, {4, 0.5f}}},
      // Item 3's negative vector score does not count as a system.
      {FusionMethod::CombMNZ, {{1, 4.0f}, {2, 0.5f}, {3, 0.0f}, {4, 0.5f}}},
      {FusionMethod::Borda, {{1, 3.0f + 2.0f}, {2, 2.0f}, {3, 1.0f}, {4, 1.0f}}},
      {static_cast<FusionMethod>(9), {{1, 0.0f}, {2, 0.0f}, {3, 0.0f}, {4, 0.0f}}},
  };
  for (const auto& c : cases) {
    const auto results = combine(c.method, v, l);
    const auto got = scores_of(results);
    ASSERT_EQ(got.size(), c.want.size());
    for (const auto& [id, score] : c.want) {
      EXPECT_FLOAT_EQ(got.at(id), score) << static_cast<int>(c.method) << " id " << id;
    }
    // Whatever the method, results must come in non-increasing combined score.
    for (std::size_t i = 1; i < results.size(); ++i) {
      EXPECT_GE(results[i - 1].combined_score, results[i].combined_score);
    }
  }
}

TEST(HybridSearch, CarriesBothSidesAndKeepsTheBestK) {
  const std::vector<QueryResult> v = {vec(1, 0.9f), vec(2, 0.5f)};
  const std::vector<BM25Result> l = {lex(2, 4.0f), lex(3, 1.0f)};
  const auto all = combine(FusionMethod::RRF, v, l);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].id, 2u);  // in both lists
  // Id 2 is second among vectors and first in BM25, so 1/62 + 1/61 beats id 1's 1/61 and id 3's
  // 1/62.
  EXPECT_FLOAT_EQ(all[0].combined_score, 1.0f / 62 + 1.0f / 61);
  EXPECT_EQ(all[0].vector_score, 0.5f);
  EXPECT_EQ(all[0].lexical_score, 4.0f);
  ASSERT_TRUE(all[0].metadata.has_value());
  EXPECT_EQ(all[0].metadata->date, "2026-01-02");
  EXPECT_EQ(all[0].matched_keywords, std::vector<std::string>{"term2"});
  // A side that lacks an id leaves its score at 0 and its metadata or keywords empty.
  const auto& only_lexical = all[1].id == 3 ? all[1] : all[2];
  EXPECT_EQ(only_lexical.vector_score, 0.0f);
  EXPECT_FALSE(only_lexical.metadata.has_value());
  const auto& only_vector = all[1].id == 1 ? all[1] : all[2];
  EXPECT_TRUE(only_vector.matched_keywords.empty());

  // k = 1 keeps only the best fused id, k = 0 keeps nothing, and empty inputs give empty output
  // for every named method.
  EXPECT_EQ(combine(FusionMethod::RRF, v, l, 1).size(), 1u);
  EXPECT_EQ(combine(FusionMethod::RRF, v, l, 1)[0].id, 2u);
  EXPECT_TRUE(combine(FusionMethod::RRF, v, l, 0).empty());
  for (auto method : {FusionMethod::WeightedSum, FusionMethod::RRF, FusionMethod::CombSUM,
                      FusionMethod::CombMNZ, FusionMethod::Borda}) {
    EXPECT_TRUE(combine(method, {}, {}).empty());
  }
}

TEST(HybridSearch, RepeatedIdsAndDegenerateScores) {
  // A repeated id keeps its later values; CombSUM's maximum still sees the
  // earlier score, WeightedSum's only the kept one.
  const std::vector<BM25Result> l = {lex(1, 8.0f), lex(2, 4.0f), lex(1, 2.0f)};
  // CombSUM divides by 8, the largest score seen, giving id 1 2/8; WeightedSum divides by 4, the
  // largest kept, giving 0.5; RRF uses id 1's later position 2, hence 1/63.
  auto sum = scores_of(combine(FusionMethod::CombSUM, {}, l));
  EXPECT_FLOAT_EQ(sum.at(1), 0.25f);
  EXPECT_FLOAT_EQ(sum.at(2), 0.5f);
  auto weighted = scores_of(combine(FusionMethod::WeightedSum, {}, l));
  EXPECT_FLOAT_EQ(weighted.at(1), 0.3f * 0.5f);
  EXPECT_FLOAT_EQ(weighted.at(2), 0.3f);
  EXPECT_FLOAT_EQ(scores_of(combine(FusionMethod::RRF, {}, l)).at(1), 1.0f / 63);

  // No positive score: the maximum becomes 1 instead of a division by 0.
  const std::vector<QueryResult> v = {vec(5, 0.0f), vec(6, -0.5f)};
  // With the maximum taken as 1, the scores pass through unscaled.
  auto flat = scores_of(combine(FusionMethod::CombSUM, v, {}));
  EXPECT_EQ(flat.at(5), 0.0f);
  EXPECT_EQ(flat.at(6), -0.5f);

  // NaN scores from a caller must not break the ordering.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<QueryResult> noisy;
  // Ids not divisible by 3 get NaN and the rest score 0.01 * id, so 198 must rank first and none
  // of the 200 may be lost.
  for (std::uint64_t i = 0; i < 200; ++i) noisy.push_back(vec(i, i % 3 ? nan : 0.01f * float(i)));
  const auto ranked = combine(FusionMethod::CombSUM, noisy, {}, 1000);
  ASSERT_EQ(ranked.size(), 200u);
  EXPECT_EQ(ranked[0].id, 198u);
}

TEST(HybridSearch, StaticFormulas) {
  EXPECT_FLOAT_EQ(HybridSearchEngine::reciprocal_rank_fusion(0, 0, 60), 2.0f / 60);
  EXPECT_FLOAT_EQ(HybridSearchEngine::reciprocal_rank_fusion(1, 3, 10), 1.0f / 11 + 1.0f / 13);
  EXPECT_EQ(HybridSearchEngine::weighted_sum(0.5f, 0.25f, 0.7f),
            std::fma(1.0f - 0.7f, 0.25f, 0.7f * 0.5f));
  EXPECT_EQ(HybridSearchEngine::comb_sum(0.5f, 0.25f), 0.75f);
  // The sum 0.75 is multiplied by the system count 2.
  EXPECT_EQ(HybridSearchEngine::comb_mnz(0.5f, 0.25f, 2), 1.5f);
}

}  // namespace
}  // namespace zel::hybrid
