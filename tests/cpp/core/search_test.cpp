// Batch distances, brute-force k-nearest neighbours and the seeded projection.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "test_util.hpp"
#include "zel/search.hpp"

namespace zel {
namespace {

using testing::random_vectors;

Vector vec(std::vector<float> values) { return Vector(std::move(values)); }

TEST(BatchDistance, OneValuePerVectorIncludingMisfits) {
  const Vector q = vec({1, 2, 3, 4});
  const std::vector<Vector> vs = {vec({0, 0, 0, 0}), vec({1, 1, 1}), vec({4, 3, 2, 1})};
  // One distance comes back per input vector, in input order; vs[1] has three values against the
  // query's four.
  const std::vector<float> d = batch_distance(q, vs, DistanceMetric::L2);
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0], l2_distance(q, vs[0]));
  // Under L2 the vector of the wrong dimension still gets its slot, holding sqrt(3.4028235e38f)
  // rather than being dropped.
  EXPECT_EQ(d[1], std::sqrt(3.4028235e38f));
  EXPECT_EQ(d[2], l2_distance(q, vs[2]));
  EXPECT_TRUE(batch_distance(q, {}, DistanceMetric::Cosine).empty());
}

TEST(BruteForceKnn, SmallExamples) {
  // L2 distances from the origin: 0.5, 0.1, 0.3.
  const Vector q = vec({0});
  const std::vector<Vector> vs = {vec({0.5f}), vec({0.1f}), vec({-0.3f})};
  struct Case {
    std::uint64_t k;
    std::vector<SearchResult> want;
  };
  // The results are (position, distance) in ascending distance, so the order is ids 1, 2, 0; k = 0
  // gives nothing and k = 10 is cut to the three vectors there are.
  const Case cases[] = {
      {0, {}},
      {1, {{1, 0.1f}}},
      {2, {{1, 0.1f}, {2, 0.3f}}},
      {10, {{1, 0.1f}, {2, 0.3f}, {0, 0.5f}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(brute_force_knn(q, vs, c.k, DistanceMetric::L2), c.want) << "k = " << c.k;
  }
  EXPECT_TRUE(brute_force_knn(q, {}, 5, DistanceMetric::L2).empty());
}

TEST(BruteForceKnn, MatchesFullSortOnRandomData) {
  std::mt19937 rng(3);
  const std::vector<Vector> vs = random_vectors(rng, 300, 19);
  const std::vector<Vector> queries = random_vectors(rng, 5, 19);
  for (const DistanceMetric metric :
       {DistanceMetric::Cosine, DistanceMetric::L2, DistanceMetric::DotProduct, DistanceMetric::L2Squared}) {
    for (const Vector& q : queries) {
      std::vector<SearchResult> all;
      // The reference computes every distance and stable-sorts it, so equal distances stay in
      // ascending position and brute_force_knn must match that tie order exactly.
      for (std::size_t i = 0; i < vs.size(); ++i) all.push_back({i, compute_distance(q, vs[i], metric)});
      std::stable_sort(all.begin(), all.end(),
                       [](const SearchResult& a, const SearchResult& b) { return a.distance < b.distance; });
      // 300 equals the count and 1000 exceeds it; both clamp to all 300 through the min below.
      for (const std::uint64_t k : {1ull, 7ull, 300ull, 1000ull}) {
        const auto got = brute_force_knn(q, vs, k, metric);
        const std::vector<SearchResult> want(all.begin(), all.begin() + std::min<std::size_t>(k, all.size()));
        EXPECT_EQ(got, want) << "metric " << int(metric) << " k " << k;
      }
    }
  }
}

TEST(BruteForceKnn, TiesAndMisfitsStillSelectTheSmallest) {
  // Many equal distances: the selection must still return the right distances
  // in ascending order, each position at most once.
  const Vector q = vec({0, 0});
  std::vector<Vector> vs;
  // With i % 3, positions 0..49 hold x = 0 seventeen times, x = 1 seventeen times and x = 2
  // sixteen times, giving L2Squared distances of 0, 1 and 4.
  for (int i = 0; i < 50; ++i) vs.push_back(vec({float(i % 3), 0}));
  vs.push_back(vec({0, 0, 0}));  // misfit: the largest float under L2Squared
  const auto got = brute_force_knn(q, vs, 40, DistanceMetric::L2Squared);
  ASSERT_EQ(got.size(), 40u);
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const float level = i < 17 ? 0.0f : i < 34 ? 1.0f : 2.0f;  // 17 zeros, 17 ones, 16 twos
    EXPECT_EQ(got[i].distance, level * level);
    // Recomputing from the returned id shows that each id really belongs to its distance.
    EXPECT_EQ(compute_distance(q, vs[got[i].id], DistanceMetric::L2Squared), got[i].distance);
    ids.push_back(got[i].id);
  }
  std::sort(ids.begin(), ids.end());
  // After sorting, unique leaves the end in place only if no position was returned twice.
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
  // With k = 100 above the 51 vectors everything comes back, and the misfit at position 50 sorts
  // last.
  EXPECT_EQ(brute_force_knn(q, vs, 100, DistanceMetric::L2Squared).back().id, 50u);
}

TEST(BruteForceKnn, EqualDistancesComeOutByPositionAndNaNLast) {
  // Three levels of distance mixed through the input, and NaN distances in
  // front: whatever k cuts, each level lists its positions in order and the
  // NaNs come after every number.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Vector q = vec({0, 0});
  std::vector<Vector> vs = {vec({nan, 0}), vec({0, nan})};
  // Since 7 is 1 mod 3, (i * 7) % 3 equals i % 3, so positions 2..61 carry 20 vectors at each
  // level.
  for (int i = 0; i < 60; ++i) vs.push_back(vec({float((i * 7) % 3), 0}));
  std::vector<std::uint64_t> by_level;
  for (int level = 0; level < 3; ++level)
    for (std::size_t i = 2; i < vs.size(); ++i)
      if (vs[i][0] == float(level)) by_level.push_back(i);
  by_level.push_back(0);
  by_level.push_back(1);
  // Each level spans 20 ranks (0..19, 20..39, 40..59), so 19, 20 and 21 cut around the first
  // boundary, 61 includes one NaN, 62 is everything and 100 clamps.
  for (const std::uint64_t k : {1ull, 19ull, 20ull, 21ull, 45ull, 61ull, 62ull, 100ull}) {
    std::vector<std::uint64_t> ids;
    for (const SearchResult& r : brute_force_knn(q, vs, k, DistanceMetric::L2Squared)) ids.push_back(r.id);
    const std::vector<std::uint64_t> want(by_level.begin(), by_level.begin() + std::min<std::size_t>(k, by_level.size()));
    EXPECT_EQ(ids, want) << "k = " << k;
  }
}

// Bit patterns make the comparison exact to the last bit rather than approximate.
std::vector<std::uint32_t> bits_of(std::span<const float> values) {
  std::vector<std::uint32_t> out;
  for (float f : values) out.push_back(std::bit_cast<std::uint32_t>(f));
  return out;
}

TEST(ProjectionMatrix, KnownSeedWeights) {
  // Computed independently by tests/cpp/core/projection_table.py.
  const ProjectionMatrix m(3, 4);
  EXPECT_EQ(m.input_dim(), 3u);
  EXPECT_EQ(m.output_dim(), 4u);
  EXPECT_EQ(bits_of(m.data()),
            (std::vector<std::uint32_t>{0x3ed0659e, 0x3f3f3a94, 0xbea9b450, 0x3e6b4970, 0xbf8ce7d8, 0x3f255306,
                                        0xbed60d9c, 0xbf5c8e7e, 0x3c0e02b9, 0xbe3691df, 0x3f1ada29, 0x3f50e5e0}));

  ProjectionMatrix other(3, 4);
  // Reseeding replaces every weight; seed 42 then restores the constructor's weights exactly.
  other.init_random_orthogonal(7);
  EXPECT_EQ(bits_of(other.data()),
            (std::vector<std::uint32_t>{0x3f00fc5e, 0xbf0fbf15, 0x3ea1c961, 0x3f5713e8, 0xbf6defa5, 0xbefee22b,
                                        0xbe99135b, 0x3f01b701, 0xbe6e35cf, 0x3ebbdcc4, 0xbf5aef0b, 0x3efe3045}));
  other.init_random_orthogonal(42);
  EXPECT_EQ(bits_of(other.data()), bits_of(m.data()));

  const ProjectionMatrix big(512, 64), again(512, 64);
  ASSERT_EQ(big.data().size(), 512u * 64u);
  const std::vector<std::uint32_t> big_bits = bits_of(big.data());
  EXPECT_EQ(big_bits, bits_of(again.data()));
  // Rows are input_dim long (see the j * 10 offset in Project), so 511 and 512 straddle the first
  // row boundary and 32767 is the last of the 512 × 64 weights.
  const std::pair<std::size_t, std::uint32_t> samples[] = {
      {0, 0x3cff3bac}, {1, 0x3d6a34df}, {511, 0x3d06c708}, {512, 0xbd66ff91}, {32767, 0x3d3df78a}};
  for (const auto& [index, want] : samples) EXPECT_EQ(big_bits[index], want) << "weight " << index;
}

TEST(ProjectionMatrix, Project) {
  ProjectionMatrix m(10, 3);
  std::mt19937 rng(1);
  const Vector v = random_vectors(rng, 1, 10).front();
  const Vector out = m.project(v);
  ASSERT_EQ(out.dim, 3u);
  for (std::uint32_t j = 0; j < 3; ++j) {
    // EXPECT_EQ rather than EXPECT_NEAR requires project to reproduce this dot product's exact
    // float result.
    EXPECT_EQ(out[j], dot_product(VectorView(m.data().data() + j * 10, 10), v));
  }
  // An input of the wrong dimension, an output dimension of zero and an input dimension of zero
  // each give an empty result or no weights.
  EXPECT_EQ(m.project(vec({1, 2, 3})).dim, 0u);
  EXPECT_EQ(ProjectionMatrix(4, 0).project(vec({1, 2, 3, 4})).dim, 0u);
  EXPECT_EQ(ProjectionMatrix(0, 5).data().size(), 0u);
}

TEST(ProjectionMatrix, FilesAreNotImplemented) {
  testing::TempDir dir;
  const ProjectionMatrix m(4, 2);
  const std::string path = (dir / "projection.bin").string();
  ASSERT_ERROR(m.save(path), ErrorCode::NotImplemented, "ProjectionMatrix::save not implemented");
  ASSERT_ERROR(ProjectionMatrix::load(path), ErrorCode::NotImplemented, "ProjectionMatrix::load not implemented");
  // The failing save must not leave a file behind.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ProjectionMatrix, OrthonormalizeMakesTheShorterSideOrthonormal) {
  // (input, output): columns orthonormal when projecting up, rows when down.
  for (const auto& [in, out] : {std::pair<std::uint32_t, std::uint32_t>{6, 16}, {16, 6}, {8, 8}}) {
    SCOPED_TRACE(std::to_string(in) + " -> " + std::to_string(out));
    ProjectionMatrix m(in, out);
    m.orthonormalize();
    const auto w = m.data();
    const bool columns = out >= in;
    const std::uint32_t count = columns ? in : out, length = columns ? out : in;
    // at(v, e) reads element e of column v at w[e * in + v], or of row v at w[v * in + e].
    auto at = [&](std::uint32_t v, std::uint32_t e) { return columns ? w[e * in + v] : w[v * in + e]; };
    for (std::uint32_t a = 0; a < count; ++a) {
      // Only b <= a is checked, since the Gram matrix is symmetric; sums run in double with a
      // tolerance of 1e-6.
      for (std::uint32_t b = 0; b <= a; ++b) {
        double d = 0;
        for (std::uint32_t e = 0; e < length; ++e) d += double(at(a, e)) * at(b, e);
        EXPECT_NEAR(d, a == b ? 1.0 : 0.0, 1e-6) << a << "," << b;
      }
    }
  }
  // Projecting up then keeps lengths and inner products.
  ProjectionMatrix up(4, 9);
  up.orthonormalize();
  const Vector a = vec({0.5f, -1.0f, 2.0f, 0.25f}), b = vec({1.0f, 1.0f, -0.5f, 3.0f});
  // Orthonormal columns preserve inner products: here a·b = 0.5 − 1 − 1 + 0.75 = −0.75, and the
  // length of a is sqrt(5.3125).
  EXPECT_NEAR(dot_product(up.project(a), up.project(b)), dot_product(a, b), 1e-5f);
  EXPECT_NEAR(l2_norm(up.project(a)), l2_norm(a), 1e-5f);
}

TEST(ProjectionMatrix, FromWeights) {
  // One output row [3, 4] applied to [1, 2] gives 3 + 8 = 11; a single weight for a 2 × 2 matrix
  // is rejected.
  ASSERT_OK_AND_ASSIGN(const ProjectionMatrix m, ProjectionMatrix::from_weights(2, 1, {3.0f, 4.0f}));
  EXPECT_EQ(m.project(vec({1.0f, 2.0f}))[0], 11.0f);
  ASSERT_ERROR(ProjectionMatrix::from_weights(2, 2, {1.0f}), ErrorCode::InvalidArgument,
               msg::PROJECTION_WEIGHTS_MISMATCH);
}

}  // namespace
}  // namespace zel
