// The error model: fixed code numbers and unchanged propagation.
#include <cstdint>
#include <vector>

#include "test_util.hpp"
#include "zel/result.hpp"

namespace zel {
namespace {

// The table pins each listed enumerator to its integer, and the static_assert pins the enum's
// storage to one byte, so reordering the enumerators or widening the type fails here.
TEST(ErrorCode, NumbersAreFixed) {
  const std::pair<ErrorCode, int> table[] = {
      {ErrorCode::DimensionMismatch, 1}, {ErrorCode::DuplicateId, 2},     {ErrorCode::InvalidData, 5},
      {ErrorCode::NotFound, 6},          {ErrorCode::CapacityExceeded, 7}, {ErrorCode::InvalidFormat, 8},
      {ErrorCode::IoError, 10},          {ErrorCode::InvalidArgument, 13}, {ErrorCode::NotImplemented, 15},
  };
  for (const auto& [code, number] : table) EXPECT_EQ(static_cast<int>(code), number);
  static_assert(sizeof(ErrorCode) == 1);
}

// Zero and negatives fail with InvalidArgument; a positive value is widened to uint64, so
// parse_positive(3) yields 3.
Result<std::uint64_t> parse_positive(int x) {
  if (x <= 0) return fail(ErrorCode::InvalidArgument, msg::NO_VALID_TERMS_IN_QUERY);
  return static_cast<std::uint64_t>(x);
}

Result<std::vector<std::uint64_t>> doubled(int x) {
  // On failure the error leaves doubled unchanged although the value type differs; on success v is
  // bound, so doubled(3) gives {3, 3}.
  ZEL_ASSIGN_OR_RETURN(const std::uint64_t v, parse_positive(x));
  return std::vector<std::uint64_t>{v, v};
}

Result<void> check(int x) {
  // The vector is discarded; only an error passes up, now into a Result<void>.
  ZEL_TRY(doubled(x));
  return {};
}

TEST(Result, ErrorsPassUpUnchangedThroughEveryInstantiation) {
  ASSERT_ERROR(doubled(-1), ErrorCode::InvalidArgument, "No valid terms in query");
  // check(0) fails at parse_positive's x <= 0 test, and the same code and text come out after two
  // levels of propagation.
  ASSERT_ERROR(check(0), ErrorCode::InvalidArgument, "No valid terms in query");
  ASSERT_OK_AND_ASSIGN(const auto v, doubled(3));
  EXPECT_EQ(v, (std::vector<std::uint64_t>{3, 3}));
  EXPECT_OK(check(1));
}

TEST(Result, MessagesWithValues) {
  EXPECT_EQ(msg::unsupported_file_version(2), "Unsupported file version: 2");
  EXPECT_EQ(msg::failed_at_index(0, msg::TEXT_ENCODING_REQUIRES_ONNX),
            "Failed at index 0: Text encoding requires ONNX Runtime (ZEL_USE_ONNX_RUNTIME)");
  EXPECT_EQ(msg::expected_dimension_got(512, 1000000), "Expected dimension 512, got 1000000");
  EXPECT_EQ(msg::file_dimension_mismatch(384, 512), "Dimension mismatch: file has 384 but config has 512");
  EXPECT_EQ(msg::failed_to_open_for_reading("/a b/c"), "Failed to open file for reading: /a b/c");
}

}  // namespace
}  // namespace zel
