// The distance kernels against a plain scalar statement of the eight-lane
// summation, compared bit for bit, plus the documented edge values.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "core/code_kernels.hpp"
#include "core/half.hpp"
#include "core/kernels.hpp"
#include "test_util.hpp"
#include "zel/vector.hpp"

namespace zel {
namespace {

// Eight lane sums by fused multiply-add, folded as (t0 + t1) + (t2 + t3) with
// t_j = s_j + s_{j+4}; of the n mod 8 remaining terms, the first four are
// rounded products added in turn when there are at least four, every other
// one is a fused multiply-add onto the total.
template <class Term>
float reference_sum(std::uint32_t n, Term term) {
  // Lane j takes every eighth term, starting at j, from the full blocks of eight by fused
  // multiply-add, as an eight-lane vector kernel would.
  float s[8] = {};
  std::uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int j = 0; j < 8; ++j) {
      const auto [x, y] = term(i + j);
      s[j] = std::fma(x, y, s[j]);
    }
  }
  float total = 0.0f;
  // Below eight components the fold is skipped and the total starts at +0.
  if (i > 0) {
    float t[4];
    for (int j = 0; j < 4; ++j) t[j] = s[j] + s[j + 4];
    total = (t[0] + t[1]) + (t[2] + t[3]);
  }
  // Exactly four of the remaining terms go through a rounded product and a rounded add. For n = 12
  // the loop stops at i = 8, so terms 8..11 are rounded and none are left. For n = 13 the same
  // happens and term 12 is fused. For n = 3, 3 < 4, so all three are fused.
  if (n - i >= 4) {
    for (const std::uint32_t end = i + 4; i < end; ++i) {
      const auto [x, y] = term(i);
      const float product = x * y;
      total = total + product;
    }
  }
  for (; i < n; ++i) {
    const auto [x, y] = term(i);
    total = std::fma(x, y, total);
  }
  return total;
}

struct Pair {
  float x, y;
};

float ref_dot(const std::vector<float>& a, const std::vector<float>& b) {
  return reference_sum(static_cast<std::uint32_t>(a.size()), [&](std::uint32_t i) { return Pair{a[i], b[i]}; });
}
float ref_l2_squared(const std::vector<float>& a, const std::vector<float>& b) {
  // Each difference is fed as both factors, so its square follows the same fused or rounded path
  // as a dot-product term.
  return reference_sum(static_cast<std::uint32_t>(a.size()), [&](std::uint32_t i) {
    const float d = a[i] - b[i];
    return Pair{d, d};
  });
}
// Empty vectors and norms below 1e-9 give similarity 0, so such pairs get cosine distance 1. The
// quotient is not clamped.
float ref_cosine(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.empty()) return 0.0f;
  const float p = ref_dot(a, b);
  const float na = std::sqrt(ref_dot(a, a));
  const float nb = std::sqrt(ref_dot(b, b));
  if (na < 1e-9f || nb < 1e-9f) return 0.0f;
  const float denom = na * nb;
  return p / denom;
}

VectorView vw(const std::vector<float>& v) { return VectorView(v.data(), static_cast<std::uint32_t>(v.size())); }

// Comparing bit patterns tells -0 from +0, which EXPECT_EQ on floats would not, and lets an
// identical NaN compare equal.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }
#define EXPECT_SAME_FLOAT(actual, expected) EXPECT_EQ(bits(actual), bits(expected)) << (actual) << " vs " << (expected)

// Components of mixed magnitude, so that any change in rounding order shows.
std::vector<float> random_vector(std::mt19937& rng, std::uint32_t n) {
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-6, 6);
  std::vector<float> v(n);
  // A value in [-1, 1) is scaled by 2^e for e in [-6, 6], so magnitudes differ by up to 2^12 and
  // any change in summation order alters the rounded result.
  for (float& x : v) x = std::ldexp(unit(rng), exponent(rng));
  return v;
}

// A metric value outside the named ones, which the tests expect to give the cosine distance.
constexpr DistanceMetric METRIC_BYTE_7 = static_cast<DistanceMetric>(7);

TEST(Kernels, MatchScalarEightLaneSchemeBitForBit) {
  std::vector<std::uint32_t> dims;
  // Every length from 0 to 40 covers each remainder 0..7, both with and without full blocks. The
  // larger lengths sit on and around powers of two.
  for (std::uint32_t n = 0; n <= 40; ++n) dims.push_back(n);
  for (std::uint32_t n : {63u, 64u, 100u, 128u, 384u, 511u, 512u, 768u, 1000u}) dims.push_back(n);

  // A fixed seed gives the same vectors on every run, so a failure can be reproduced.
  std::mt19937 rng(2024);
  for (const std::uint32_t n : dims) {
    for (int trial = 0; trial < 20; ++trial) {
      SCOPED_TRACE("dim " + std::to_string(n) + " trial " + std::to_string(trial));
      const std::vector<float> a = random_vector(rng, n);
      const std::vector<float> b = random_vector(rng, n);
      const VectorView va = vw(a), vb = vw(b);

      const float dot = ref_dot(a, b);
      const float l2sq = ref_l2_squared(a, b);
      const float cos = ref_cosine(a, b);
      EXPECT_SAME_FLOAT(dot_product(va, vb), dot);
      EXPECT_SAME_FLOAT(l2_squared_distance(va, vb), l2sq);
      EXPECT_SAME_FLOAT(l2_distance(va, vb), std::sqrt(l2sq));
      EXPECT_SAME_FLOAT(l2_norm(va), std::sqrt(ref_dot(a, a)));
      EXPECT_SAME_FLOAT(cosine_similarity(va, vb), cos);
      EXPECT_SAME_FLOAT(cosine_distance(va, vb), 1.0f - cos);

      // The dot-product distance is the negated dot product, so a larger product ranks nearer.
      const std::pair<DistanceMetric, float> by_metric[] = {
          {DistanceMetric::Cosine, 1.0f - cos}, {DistanceMetric::L2, std::sqrt(l2sq)},
          {DistanceMetric::DotProduct, -dot},   {DistanceMetric::L2Squared, l2sq},
          {METRIC_BYTE_7, 1.0f - cos},
      };
      for (const auto& [metric, want] : by_metric) {
        EXPECT_SAME_FLOAT(compute_distance(va, vb, metric), want);
        // The raw-pointer entry point must give the same bits as the view-based one.
        EXPECT_SAME_FLOAT(kernels::distance(a.data(), b.data(), n, metric), want);
      }
    }
  }
}

// The integer kernel of quantized search, one row and ROWS rows at a time,
// against the plain sum: exact at every length (odd tails included) and at
// the extreme weights and codes, where a 32-bit lane would overflow without
// the block flush.
TEST(Kernels, CodeDotProductsEqualTheScalarSum) {
  std::mt19937 rng(99);
  // Weights are drawn only within ±CODE_WEIGHT_LIMIT, the range the kernel accepts.
  std::uniform_int_distribution<int> weight(-kernels::CODE_WEIGHT_LIMIT, kernels::CODE_WEIGHT_LIMIT);
  std::uniform_int_distribution<int> code(0, 255);
  const auto check = [](const std::vector<std::int16_t>& w, const std::vector<std::vector<std::uint8_t>>& rows,
                        std::uint32_t n) {
    const std::uint8_t* ptrs[kernels::ROWS];
    for (int r = 0; r < kernels::ROWS; ++r) ptrs[r] = rows[r].data();
    std::int64_t batched[kernels::ROWS];
    // The batched kernel fills one sum per row. Each sum must equal both the single-row kernel and
    // the reference.
    kernels::dot_codes_rows(w.data(), ptrs, n, batched);
    for (int r = 0; r < kernels::ROWS; ++r) {
      const std::int64_t want = kernels::dot_codes_reference(w.data(), rows[r].data(), n);
      EXPECT_EQ(kernels::dot_codes(w.data(), rows[r].data(), n), want) << "dim " << n << " row " << r;
      EXPECT_EQ(batched[r], want) << "dim " << n << " row " << r;
    }
  };
  for (std::uint32_t n = 0; n <= 1024; ++n) {
    std::vector<std::int16_t> w(n);
    for (auto& x : w) x = static_cast<std::int16_t>(weight(rng));
    std::vector<std::vector<std::uint8_t>> rows(kernels::ROWS, std::vector<std::uint8_t>(n));
    for (auto& row : rows)
      for (auto& c : row) c = static_cast<std::uint8_t>(code(rng));
    check(w, rows, n);
  }
  // All weights at the limit and all codes at 255 make every product as large as allowed. The
  // lengths are one block, a block and a tail of 17, and three blocks, so the block flush is
  // tested.
  for (const std::uint32_t n : {kernels::CODE_BLOCK, kernels::CODE_BLOCK + 17, 3 * kernels::CODE_BLOCK}) {
    for (const std::int16_t extreme : {std::int16_t{kernels::CODE_WEIGHT_LIMIT}, std::int16_t{-kernels::CODE_WEIGHT_LIMIT}}) {
      const std::vector<std::int16_t> w(n, extreme);
      check(w, std::vector<std::vector<std::uint8_t>>(kernels::ROWS, std::vector<std::uint8_t>(n, 255)), n);
    }
  }
}

// Half precision: round to nearest, ties to even, at the edges of the range
// and below the normals, in the blocks of eight and the tail alike; widening
// in place (the halves in the upper half of the float buffer, as a
// re-ranking read leaves them) gives what widening apart does.
TEST(Kernels, HalfConversionRoundsToNearestEvenAndWidensInPlace) {
  // 65504 is the largest finite half. 65519 still rounds down to it, while 65520 rounds up to
  // infinity. 1 + 2^-11 lies halfway between 1 and the next half, so the tie goes to the even
  // 0x3C00. 1 + 3·2^-11 ties upward to 1 + 2^-9. 2^-24 is the smallest subnormal, and 2^-26 rounds
  // to zero.
  const std::pair<float, half::Half> cases[] = {
      {1.0f, 0x3C00},          {-0.0f, 0x8000},          {65504.0f, 0x7BFF}, {65519.0f, 0x7BFF},
      {65520.0f, 0x7C00},      {1.0f + 0x1p-11f, 0x3C00}, {1.0f + 0x3p-11f, 0x3C02},
      {0x1p-24f, 0x0001},      {0x1p-26f, 0x0000},        {-2.5f, 0xC100},
  };
  for (std::size_t n : {std::size_t{1}, std::size_t{9}}) {  // the tail, then a block and a tail
    for (const auto& [value, want] : cases) {
      const std::vector<float> in(n, value);
      std::vector<half::Half> out(n);
      half::to_half(in.data(), out.data(), n);
      for (const half::Half h : out) EXPECT_EQ(h, want) << value;
    }
  }
  EXPECT_TRUE(half::fits(std::vector<float>{65504.0f, -65504.0f, 0.0f}));
  // 65504.5 would round to the finite 65504, yet fits rejects it, so fits is stricter than
  // rounding to a finite half.
  EXPECT_FALSE(half::fits(std::vector<float>{1.0f, 65504.5f}));
  EXPECT_FALSE(half::is_finite(0x7C00));
  // The exponent bits are all ones with a nonzero fraction, which is a NaN, so it is not finite.
  EXPECT_FALSE(half::is_finite(0xFE01));
  EXPECT_TRUE(half::is_finite(0x7BFF));

  std::mt19937 rng(5);
  // A spread of 100 takes the values across many half exponents, including some that round
  // coarsely.
  std::normal_distribution<float> value(0.0f, 100.0f);
  for (std::size_t n = 1; n <= 40; ++n) {
    std::vector<float> v(n);
    for (float& x : v) x = value(rng);
    std::vector<half::Half> halves(n);
    half::to_half(v.data(), halves.data(), n);
    std::vector<float> apart(n);
    half::from_half(halves.data(), apart.data(), n);
    std::vector<float> buffer(n);
    // The buffer of n floats has room for 2n halves. The halves are copied to half indices
    // n..2n-1, the upper half of its bytes, and widened onto the same bytes.
    std::memcpy(reinterpret_cast<half::Half*>(buffer.data()) + n, halves.data(), sizeof(half::Half) * n);
    half::from_half(reinterpret_cast<const half::Half*>(buffer.data()) + n, buffer.data(), n);
    EXPECT_EQ(buffer, apart) << "n " << n;
    // Rounding in place must give the same floats as narrowing and then widening.
    half::round_to_half(v.data(), n);
    EXPECT_EQ(v, apart) << "n " << n;
  }
}

TEST(Kernels, RemainderRuleForTwelveAndThreeComponents) {
  // (1 + 2^-12)^2 = 1 + 2^-11 + 2^-24: the 2^-24 survives a fused
  // multiply-add onto -1 but not a rounded product.
  const float e = 1.0f + std::ldexp(1.0f, -12);
  const float rounded = std::ldexp(1.0f, -11);
  // Above 1 floats are spaced 2^-23 apart, so the exact square lies halfway between two floats.
  // The rounded product ties to the even 1 + 2^-11, and adding -1 leaves 2^-11.
  const float fused = std::ldexp(1.0f, -11) + std::ldexp(1.0f, -24);

  // n = 12: the lanes hold -1, component 8 is the first of four rounded products.
  std::vector<float> a(12, 0.0f), b(12, 0.0f);
  a[0] = 1.0f, b[0] = -1.0f, a[8] = e, b[8] = e;
  EXPECT_SAME_FLOAT(dot_product(vw(a), vw(b)), rounded);
  // n = 3: every term is a fused multiply-add onto the total.
  const std::vector<float> c = {1.0f, e, 0.0f}, d = {-1.0f, e, 0.0f};
  // The total goes 0, then fma(1, -1, 0) = -1, then fma(e, e, -1), which keeps 2^-11 + 2^-24
  // exactly.
  EXPECT_SAME_FLOAT(dot_product(vw(c), vw(d)), fused);
  // n = 13: components 8..11 rounded, component 12 fused.
  std::vector<float> f(13, 0.0f), g(13, 0.0f);
  f[0] = 1.0f, g[0] = -1.0f, f[12] = e, g[12] = e;
  EXPECT_SAME_FLOAT(dot_product(vw(f), vw(g)), fused);
}

TEST(Kernels, MisfitAndEmptyInputs) {
  const std::vector<float> three = {1, 2, 3}, four = {1, 2, 3, 4}, none;
  // The largest finite float, returned as the squared L2 distance of vectors of different lengths.
  const float misfit = 3.4028235e38f;
  EXPECT_EQ(MISFIT_DISTANCE, misfit);

  struct Case {
    const std::vector<float>* a;
    const std::vector<float>* b;
    float dot, l2sq, l2, cos_sim;
  };
  // Mismatched lengths give a dot product of 0 and a misfit squared distance. Two empty vectors
  // give 0 everywhere. Cosine similarity is 0 in every case, so cosine distance is 1.
  const Case cases[] = {
      {&three, &four, 0.0f, misfit, std::sqrt(misfit), 0.0f},
      {&four, &three, 0.0f, misfit, std::sqrt(misfit), 0.0f},
      {&none, &none, 0.0f, 0.0f, 0.0f, 0.0f},
      {&none, &three, 0.0f, misfit, std::sqrt(misfit), 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.a->size()) + " vs " + std::to_string(c.b->size()));
    const VectorView a = vw(*c.a), b = vw(*c.b);
    EXPECT_SAME_FLOAT(dot_product(a, b), c.dot);
    EXPECT_SAME_FLOAT(l2_squared_distance(a, b), c.l2sq);
    EXPECT_SAME_FLOAT(l2_distance(a, b), c.l2);
    EXPECT_SAME_FLOAT(cosine_similarity(a, b), c.cos_sim);
    EXPECT_SAME_FLOAT(cosine_distance(a, b), 1.0f);
    EXPECT_SAME_FLOAT(compute_distance(a, b, DistanceMetric::L2), c.l2);
    EXPECT_SAME_FLOAT(compute_distance(a, b, DistanceMetric::DotProduct), -c.dot);
    EXPECT_SAME_FLOAT(compute_distance(a, b, DistanceMetric::L2Squared), c.l2sq);
    EXPECT_SAME_FLOAT(compute_distance(a, b, DistanceMetric::Cosine), 1.0f);
  }
  // The square root of the misfit, about 2^64.
  EXPECT_NEAR(l2_distance(vw(three), vw(four)), 1.8446743e19f, 1e12f);
}

TEST(Kernels, ZeroVectorsAndSmallExamples) {
  const std::vector<float> zero(10, 0.0f), tiny = {3e-10f, 4e-10f};
  std::mt19937 rng(5);
  const std::vector<float> v = random_vector(rng, 10);
  EXPECT_SAME_FLOAT(cosine_similarity(vw(zero), vw(v)), 0.0f);
  EXPECT_SAME_FLOAT(cosine_similarity(vw(v), vw(zero)), 0.0f);
  EXPECT_SAME_FLOAT(cosine_distance(vw(zero), vw(v)), 1.0f);
  // Norm 5e-10 is below the 1e-9 cut-off, so the similarity is 0 although the direction is
  // defined.
  EXPECT_SAME_FLOAT(cosine_similarity(vw(tiny), vw({1, 1})), 0.0f);  // norm 5e-10

  const std::vector<float> p = {1, 2}, q = {3, 4};
  // 1·3 + 2·4 = 11, negated. The squared distance is (3 - 1)² + (4 - 2)² = 8.
  EXPECT_SAME_FLOAT(compute_distance(vw(p), vw(q), DistanceMetric::DotProduct), -11.0f);
  EXPECT_SAME_FLOAT(compute_distance(vw(p), vw(q), METRIC_BYTE_7), cosine_distance(vw(p), vw(q)));
  EXPECT_SAME_FLOAT(compute_distance(vw(p), vw(q), DistanceMetric::L2Squared), 8.0f);
  // Not clamped: a parallel pair may round just above 1.
  EXPECT_SAME_FLOAT(cosine_similarity(vw(p), vw(p)), ref_cosine(p, p));
}

TEST(Kernels, Normalize) {
  // Norms below the cut-off leave the vector unchanged rather than dividing by almost zero.
  Vector tiny(std::vector<float>{3e-10f, 4e-10f});  // norm 5e-10: left alone
  normalize(tiny);
  EXPECT_EQ(tiny.data, (std::vector<float>{3e-10f, 4e-10f}));

  Vector v(std::vector<float>{3, 4});
  normalize(v);
  // Each component is multiplied by the rounded reciprocal 1/5, which need not match 3/5 bit for
  // bit.
  const float inv = 1.0f / 5.0f;
  EXPECT_SAME_FLOAT(v[0], inv * 3.0f);
  EXPECT_SAME_FLOAT(v[1], inv * 4.0f);

  // Multiplication by the reciprocal, not division, on a random vector.
  std::mt19937 rng(9);
  const std::vector<float> r = random_vector(rng, 37);
  const Vector n = normalized(vw(r));
  ASSERT_EQ(n.dim, 37u);
  const float inv_norm = 1.0f / std::sqrt(ref_dot(r, r));
  for (std::size_t i = 0; i < r.size(); ++i) EXPECT_SAME_FLOAT(n[i], inv_norm * r[i]);

  Vector with_nan(std::vector<float>{1.0f, NAN, 2.0f});
  // One NaN makes the norm NaN, so every component becomes NaN.
  normalize(with_nan);
  for (float x : with_nan.data) EXPECT_TRUE(std::isnan(x));

  EXPECT_EQ(normalized(VectorView()).dim, 0u);
}

TEST(Kernels, ElementwiseOperations) {
  std::mt19937 rng(11);
  // The lengths fall below, at and above one block of eight and its multiples.
  for (const std::uint32_t n : {1u, 7u, 8u, 37u, 512u}) {
    const std::vector<float> a = random_vector(rng, n), b = random_vector(rng, n);
    const float s = 0.37f;
    const Vector sum = add(vw(a), vw(b)), diff = subtract(vw(a), vw(b)), prod = multiply(vw(a), vw(b)),
                 scaled = scale(vw(a), s), axpy = add_scaled(vw(a), vw(b), s);
    for (const Vector* out : {&sum, &diff, &prod, &scaled, &axpy}) ASSERT_EQ(out->dim, n);
    for (std::uint32_t i = 0; i < n; ++i) {
      EXPECT_SAME_FLOAT(sum[i], a[i] + b[i]);
      EXPECT_SAME_FLOAT(diff[i], a[i] - b[i]);
      EXPECT_SAME_FLOAT(prod[i], a[i] * b[i]);
      EXPECT_SAME_FLOAT(scaled[i], s * a[i]);
      // add_scaled rounds once, as a fused s·b + a.
      EXPECT_SAME_FLOAT(axpy[i], std::fma(s, b[i], a[i]));
    }
  }

  const std::vector<float> three = {1, 2, 3}, four = {1, 2, 3, 4};
  // Mismatched lengths, in either argument order, and an empty input yield an empty vector.
  for (const Vector& out : {add(vw(three), vw(four)), subtract(vw(three), vw(four)), multiply(vw(four), vw(three)),
                            add_scaled(vw(three), vw(four), 2.0f), scale(VectorView(), 2.0f)}) {
    EXPECT_EQ(out.dim, 0u);
    EXPECT_TRUE(out.data.empty());
  }
}

TEST(Kernels, Mean) {
  const std::vector<Vector> vs = {Vector(std::vector<float>{1, 2, 3, 4}), Vector(std::vector<float>{9, 9, 9}),
                                  Vector(std::vector<float>{0.5f, 0.25f, -3, 7})};
  // The dimension comes from the first vector. The three-component vector adds nothing to the sum,
  // and the sum is multiplied by the reciprocal of three.
  const Vector m = mean(vs);
  ASSERT_EQ(m.dim, 4u);
  const float third = 1.0f / 3.0f;
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_SAME_FLOAT(m[i], (vs[0][i] + vs[2][i]) * third);

  EXPECT_EQ(mean({}).dim, 0u);
  const std::vector<Vector> first_empty = {Vector(), Vector(std::vector<float>{1, 2})};
  // An empty list, or an empty first vector, gives dimension 0 even when later vectors have
  // components.
  EXPECT_EQ(mean(first_empty).dim, 0u);
}

}  // namespace
}  // namespace zel
