// ProjectionMatrix: a fixed random linear map between two dimensions, drawn
// from a seed, so that vectors of one length can be compared with vectors of
// another.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "zel/result.hpp"
#include "zel/vector.hpp"

namespace zel {

// A fixed random linear map from input_dim to output_dim components: the
// weights are independent Gaussian draws (mean 0, deviation 1/sqrt(input_dim))
// from a seeded mt19937_64, so the same seed always gives the same matrix.
// Const methods are safe to call from several threads.
class ProjectionMatrix {
 public:
  // Filled by init_random_orthogonal(42).
  ProjectionMatrix(std::uint32_t input_dim, std::uint32_t output_dim);

  // A matrix holding exactly `weights` (output_dim x input_dim, row-major).
  // InvalidArgument "Projection weights do not match the dimensions" when
  // the count differs.
  static Result<ProjectionMatrix> from_weights(std::uint32_t input_dim, std::uint32_t output_dim,
                                               std::vector<float> weights);

  // Refills every weight from `seed`. The rows are not orthogonalised.
  void init_random_orthogonal(std::uint64_t seed);

  // Makes the shorter side orthonormal (Gram-Schmidt in double precision):
  // the columns when output_dim >= input_dim, so that project() keeps every
  // length and angle; the rows otherwise, an orthogonal projection onto a
  // random subspace. Raw Gaussian rows distort angles by tens of percent.
  void orthonormalize();

  // The output_dim inner products of the rows with `v`; an empty Vector when
  // v.dim differs from input_dim.
  Vector project(VectorView v) const;

  // The matrix has no file of its own (a database keeps its projections in
  // models/projection.bin, see encoder.hpp): both always fail with
  // NotImplemented and touch no file.
  Result<void> save(std::string_view path) const;
  static Result<ProjectionMatrix> load(std::string_view path);

  std::uint32_t input_dim() const { return input_dim_; }
  std::uint32_t output_dim() const { return output_dim_; }
  // input_dim x output_dim weights, row-major: row j is output component j.
  std::span<const float> data() const { return data_; }

 private:
  std::uint32_t input_dim_;
  std::uint32_t output_dim_;
  std::vector<float> data_;
};

}  // namespace zel
