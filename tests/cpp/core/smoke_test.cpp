/*
 * Checks that dot_product gives 0 for spans of unequal length.
 */
#include "test_util.hpp"
#include "zel/vector.hpp"

TEST(Smoke, DotProductOfMismatchedDimsIsZero) {
  const float a[3] = {1, 2, 3};
  const float b[4] = {1, 2, 3, 4};
  EXPECT_EQ(zel::dot_product({a, 3}, {b, 4}), 0.0f);
}
