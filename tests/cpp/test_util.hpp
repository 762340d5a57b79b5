// Test helpers shared by the C++ tests (not part of the library).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "zel/result.hpp"
#include "zel/vector.hpp"

#define ZEL_T_CONCAT_INNER_(a, b) a##b
#define ZEL_T_CONCAT_(a, b) ZEL_T_CONCAT_INNER_(a, b)

#define ASSERT_OK(expr)                                                  \
  do {                                                                   \
    const auto& zel_t_r_ = (expr);                                       \
    ASSERT_TRUE(zel_t_r_.has_value()) << zel_t_r_.error().message;       \
  } while (0)
#define EXPECT_OK(expr)                                                  \
  do {                                                                   \
    const auto& zel_t_r_ = (expr);                                       \
    EXPECT_TRUE(zel_t_r_.has_value()) << zel_t_r_.error().message;       \
  } while (0)
#define ASSERT_OK_AND_ASSIGN(lhs, expr) \
  ASSERT_OK_AND_ASSIGN_IMPL_(ZEL_T_CONCAT_(zel_t_r_, __LINE__), lhs, expr)
#define ASSERT_OK_AND_ASSIGN_IMPL_(tmp, lhs, expr)            \
  auto tmp = (expr);                                          \
  ASSERT_TRUE(tmp.has_value()) << tmp.error().message;        \
  lhs = std::move(tmp).value()
// Asserts a failed result with the given code and exact message.
#define ASSERT_ERROR(expr, want_code, want_message)               \
  do {                                                            \
    const auto& zel_t_r_ = (expr);                                \
    ASSERT_FALSE(zel_t_r_.has_value());                           \
    EXPECT_EQ(zel_t_r_.error().code, (want_code));                \
    EXPECT_EQ(zel_t_r_.error().message, (want_message));          \
  } while (0)

namespace zel::testing {

// A fresh directory under `base` (the system temp dir by default), removed
// when the test ends.
class TempDir {
 public:
  explicit TempDir(const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
    std::random_device rd;
    path_ = base / ("zel_test_" + std::to_string(rd()) + "_" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The bytes of a file; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces the file with `bytes`, creating missing parent directories.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// One vector of `dim` standard normal floats drawn from `rng` (a fresh
// distribution per vector).
template <class Rng>
Vector random_vector(Rng& rng, std::uint32_t dim) {
  std::normal_distribution<float> normal;
  Vector v(dim);
  for (float& x : v.data) x = normal(rng);
  return v;
}

// `count` vectors of standard normal floats drawn from `rng` through one
// distribution.
template <class Rng>
std::vector<Vector> random_vectors(Rng& rng, std::size_t count, std::uint32_t dim) {
  std::normal_distribution<float> normal;
  std::vector<Vector> out;
  for (std::size_t i = 0; i < count; ++i) {
    Vector v(dim);
    for (float& x : v.data) x = normal(rng);
    out.push_back(std::move(v));
  }
  return out;
}

// One vector of `dim` floats uniform in [-1, 1) drawn from `rng`.
template <class Rng>
Vector uniform_vector(Rng& rng, std::uint32_t dim) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  Vector v(dim);
  for (auto& x : v.data) x = u(rng);
  return v;
}

// n vectors of `dim` standard normal floats, the same for the same seed.
inline std::vector<Vector> random_vectors(std::size_t n, std::uint32_t dim, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  return random_vectors(rng, n, dim);
}

}  // namespace zel::testing
