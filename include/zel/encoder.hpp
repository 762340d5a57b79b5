// Encoders: what turns texts and images into vectors for a VectorDatabase.
//
// An encoder is attached to a database (VectorDatabase::set_text_encoder,
// set_image_encoder); from then on add_text, add_texts, query_text,
// add_image, add_images, query_image, and the ingest pipeline through them,
// store and query the encoder's vectors. Without one attached, each of these
// fails with NotImplemented exactly as a database without models always has.
//
// The database checks every batch an encoder returns before it stores
// anything: one vector per input (InvalidData "<Kind> encoder returned N
// vectors for M inputs"), each of dimension() components (DimensionMismatch
// "<Kind> encoder returned a vector of dimension D, expected E") and every
// value finite (InvalidData "<Kind> encoder returned a value that is not
// finite"). An Error the encoder itself returns is passed up unchanged.
//
// Projection. When an encoder's dimension differs from the database's, its
// vectors are mapped to the database's dimension by a ProjectionMatrix drawn
// with seed 42 and then orthonormalised, so lengths and angles are kept
// (exactly when the database dimension is the larger). The database keeps
// the matrices in models/projection.bin, written before the first vector
// projected with a new matrix is stored, and uses them again after reopening.
// The file, little-endian without padding:
//   "ZPRJ"  magic, 4 bytes
//   u32     version, 1
//   u32     number of matrices, each then:
//     u32   input_dim (the encoder's dimension)
//     u32   output_dim (the database's dimension)
//     u64   seed the weights were drawn from (informational)
//     f32   input_dim x output_dim weights, row-major, row j = output component j
//     u64   FNV-1a 64 of the weight bytes
// A file with another magic or version, a short or over-long file, a bad
// checksum, a non-finite weight, zero dimensions or two matrices for one
// input dimension fail with InvalidFormat; a matrix whose output_dim is not
// the database's dimension fails with DimensionMismatch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zel/result.hpp"
#include "zel/vector.hpp"

namespace zel {

// Maps a batch of texts to vectors. A database calls encode() outside its
// own lock, on the thread that adds or queries; a database shared between
// threads may call it from several at once, so an encoder that cannot run
// concurrently serialises itself. The database holds it by shared_ptr for
// as long as it stays attached.
class TextEncoder {
 public:
  virtual ~TextEncoder() = default;

  // A short name for messages, for example "all-MiniLM-L6-v2".
  virtual std::string name() const = 0;
  // Length of every vector encode() returns; must not change while attached.
  virtual std::uint32_t dimension() const = 0;
  // One vector per text, in input order. Texts are bytes, normally UTF-8;
  // how an encoder treats invalid sequences is its own documented choice.
  // `texts` is valid only for the call.
  virtual Result<std::vector<Vector>> encode(std::span<const std::string_view> texts) = 0;
};

// Maps a batch of image files to vectors; the same contract as TextEncoder.
// The encoder opens and reads the files itself.
class ImageEncoder {
 public:
  virtual ~ImageEncoder() = default;

  virtual std::string name() const = 0;
  virtual std::uint32_t dimension() const = 0;
  virtual Result<std::vector<Vector>> encode(std::span<const std::filesystem::path> paths) = 0;
};

}  // namespace zel
