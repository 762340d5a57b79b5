// models/projection.bin: what is written reads back bit for bit, and every
// way a file can be damaged is refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include "encoder/encoding.hpp"
#include "encoder/projection_file.hpp"
#include "test_util.hpp"

namespace zel::detail {
namespace {

namespace fs = std::filesystem;
using zel::testing::TempDir;

// Reads the whole file in binary mode through its stream buffer, so the test sees exactly the
// bytes on disk, with no newline translation.
std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the file with exactly these bytes; trunc matters for the cut cases, where a shorter
// write must not leave the tail of the earlier, longer file behind.
void write_bytes(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Overwrites sizeof(T) bytes at offset with the value's in-memory bytes, so a field is damaged in
// host byte order; offset + sizeof(T) must stay within the string.
template <class T>
void put(std::string& bytes, std::size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// The matrix is drawn from the same seed that is recorded, so equal arguments give equal weights
// and a written projection can be compared with a fresh one.
StoredProjection drawn(std::uint32_t in, std::uint32_t out, std::uint64_t seed) {
  StoredProjection p{seed, ProjectionMatrix(in, out)};
  p.matrix.init_random_orthogonal(seed);
  return p;
}

TEST(ProjectionFile, RoundTripAndLayout) {
  TempDir dir;
  const fs::path file = dir / "projection.bin";
  // A file that does not exist yet reads as an empty list, not as an error.
  ASSERT_OK_AND_ASSIGN(const auto absent, read_projection_file(file));
  EXPECT_TRUE(absent.empty());

  const std::vector<StoredProjection> written = {drawn(3, 2, 42), drawn(5, 2, 7)};
  ASSERT_OK(write_projection_file(file, written));
  const std::string bytes = read_bytes(file);
  // A 12-byte header, then per matrix 16 bytes before the weights, 4 bytes per float weight and an
  // 8-byte checksum: 3x2 gives 6 weights (16+24+8=48), 5x2 gives 10 (16+40+8=64), so 12+48+64=124.
  ASSERT_EQ(bytes.size(), 12u + (16 + 6 * 4 + 8) + (16 + 10 * 4 + 8));
  EXPECT_EQ(bytes.substr(0, 4), "ZPRJ");
  // Two little-endian 32-bit fields: the version, 1 (offset 4, as the damage cases show), then the
  // matrix count, 2.
  EXPECT_EQ(bytes.substr(4, 8), std::string("\x01\0\0\0\x02\0\0\0", 8));

  ASSERT_OK_AND_ASSIGN(const auto read, read_projection_file(file));
  ASSERT_EQ(read.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(read[i].seed, written[i].seed);
    EXPECT_EQ(read[i].matrix.input_dim(), written[i].matrix.input_dim());
    EXPECT_EQ(read[i].matrix.output_dim(), 2u);
    // Weights are compared with exact float equality, so reading must give back every bit that was
    // written.
    EXPECT_TRUE(std::equal(read[i].matrix.data().begin(), read[i].matrix.data().end(),
                           written[i].matrix.data().begin(), written[i].matrix.data().end()));
  }
}

TEST(ProjectionFile, DamagedFilesAreRefused) {
  TempDir dir;
  const fs::path file = dir / "projection.bin";
  const StoredProjection one[] = {drawn(2, 2, 42)};
  ASSERT_OK(write_projection_file(file, one));
  const std::string good = read_bytes(file);  // 12 header + 16 + 16 weights + 8 checksum
  // From the layout above: the weights start at 12+16=28 and the checksum at 28+16=44, so the
  // whole file is 52 bytes.
  const std::size_t weights = 28, checksum = 44;

  // Offset 8 is the matrix count, so 2 promises a matrix that is not there and 0 leaves a matrix
  // as trailing bytes; offsets 12 and 16 fall inside the first matrix's 16 bytes before its
  // weights.
  const struct {
    const char* what;
    std::function<void(std::string&)> damage;
    std::string message;
  } cases[] = {
      {"magic", [](std::string& b) { b[0] = 'X'; }, std::string(msg::INVALID_PROJECTION_FILE)},
      {"version", [](std::string& b) { put<std::uint32_t>(b, 4, 2); }, msg::unsupported_file_version(2)},
      {"count too high", [](std::string& b) { put<std::uint32_t>(b, 8, 2); }, std::string(msg::INVALID_PROJECTION_FILE)},
      {"count too low", [](std::string& b) { put<std::uint32_t>(b, 8, 0); }, std::string(msg::INVALID_PROJECTION_FILE)},
      {"huge dims", [](std::string& b) { put<std::uint32_t>(b, 12, 0xFFFFFFFF); }, std::string(msg::INVALID_PROJECTION_FILE)},
      {"zero dim", [](std::string& b) { put<std::uint32_t>(b, 16, 0); }, std::string(msg::INVALID_PROJECTION_FILE)},
      {"weight flipped", [&](std::string& b) { b[weights] ^= 1; }, std::string(msg::PROJECTION_CHECKSUM_MISMATCH)},
      {"checksum flipped", [&](std::string& b) { b[checksum] ^= 1; }, std::string(msg::PROJECTION_CHECKSUM_MISMATCH)},
      {"trailing byte", [](std::string& b) { b.push_back('\0'); }, std::string(msg::INVALID_PROJECTION_FILE)},
      {"empty", [](std::string& b) { b.clear(); }, std::string(msg::INVALID_PROJECTION_FILE)},
  };
  // Each case starts again from the intact bytes, so damages never add up, and SCOPED_TRACE names
  // the case in any failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = good;
    c.damage(bytes);
    write_bytes(file, bytes);
    ASSERT_ERROR(read_projection_file(file), ErrorCode::InvalidFormat, c.message);
  }
  // Every proper prefix, from one byte to one short of the whole file, must fail; only failure is
  // checked here, not the message, and the zero-length file is the "empty" case above.
  for (std::size_t cut = 1; cut < good.size(); ++cut) {
    write_bytes(file, good.substr(0, cut));
    EXPECT_FALSE(read_projection_file(file).has_value()) << "cut at " << cut;
  }

  // A non-finite weight with a matching checksum, and two matrices for one
  // input dimension, are refused too.
  StoredProjection nan = drawn(2, 2, 42);
  // from_weights and write_projection_file both accept the NaN, so the refusal below can only come
  // from the reader.
  std::vector<float> w(nan.matrix.data().begin(), nan.matrix.data().end());
  w[1] = std::numeric_limits<float>::quiet_NaN();
  ASSERT_OK_AND_ASSIGN(nan.matrix, ProjectionMatrix::from_weights(2, 2, w));
  const StoredProjection bad[] = {nan};
  ASSERT_OK(write_projection_file(file, bad));
  ASSERT_ERROR(read_projection_file(file), ErrorCode::InvalidFormat, msg::INVALID_PROJECTION_FILE);
  // Both matrices are 2x2 and differ only in seed; the reader refuses a second matrix for an input
  // dimension it has already read.
  const StoredProjection twice[] = {drawn(2, 2, 42), drawn(2, 2, 7)};
  ASSERT_OK(write_projection_file(file, twice));
  ASSERT_ERROR(read_projection_file(file), ErrorCode::InvalidFormat, msg::INVALID_PROJECTION_FILE);
}

TEST(ProjectionStore, DrawsOnceWritesOnDemandAndReadsBack) {
  TempDir dir;
  const fs::path file = dir / "projection.bin";
  // The store's output dimension is fixed at 16; each input dimension gets its own matrix.
  ProjectionStore store(file, 16);
  // The matrix for input dimension 6 is drawn in memory; the file is only written by save_pending.
  ASSERT_OK_AND_ASSIGN(const ProjectionMatrix up, store.projection_for(6));
  EXPECT_EQ(up.input_dim(), 6u);
  EXPECT_EQ(up.output_dim(), 16u);
  EXPECT_FALSE(fs::exists(file));
  ASSERT_OK(store.save_pending());
  ASSERT_TRUE(fs::exists(file));
  // The timestamp shows whether the next save_pending writes the file again.
  const auto written = fs::last_write_time(file);
  ASSERT_OK(store.save_pending());  // nothing new: not rewritten
  EXPECT_EQ(fs::last_write_time(file), written);

  // A new store over the same file returns the stored matrix instead of drawing one, so the
  // weights match bit for bit.
  ProjectionStore reopened(file, 16);
  ASSERT_OK_AND_ASSIGN(const ProjectionMatrix again, reopened.projection_for(6));
  EXPECT_TRUE(std::equal(up.data().begin(), up.data().end(), again.data().begin(), again.data().end()));
  ProjectionStore other_dim(file, 32);
  // The file holds 16-wide matrices but this store asks for 32, so the request fails with
  // DimensionMismatch.
  ASSERT_ERROR(other_dim.projection_for(6), ErrorCode::DimensionMismatch, msg::file_dimension_mismatch(16, 32));
}

TEST(EncodedBatch, ChecksCountDimensionAndValues) {
  const std::vector<Vector> good = {Vector(std::vector<float>{1, 2}), Vector(std::vector<float>{3, 4})};
  EXPECT_OK(check_encoded("Text", good, 2, 2));
  // Arguments are the encoder name, the batch, the expected count and the expected dimension; two
  // vectors where three were expected is InvalidData.
  ASSERT_ERROR(check_encoded("Text", good, 3, 2), ErrorCode::InvalidData, msg::encoder_returned_count("Text", 2, 3));
  ASSERT_ERROR(check_encoded("Image", good, 2, 3), ErrorCode::DimensionMismatch,
               msg::encoder_returned_dimension("Image", 2, 3));
  std::vector<Vector> inconsistent = good;
  inconsistent[1].dim = 2;
  inconsistent[1].data.pop_back();  // dim says 2, one value held
  // The check compares each vector's held values with its own dim as well, not only dim with the
  // expected value.
  EXPECT_EQ(check_encoded("Text", inconsistent, 2, 2).error().code, ErrorCode::DimensionMismatch);
  // NaN and both infinities, each placed in one component, are refused with the same InvalidData
  // message.
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()}) {
    std::vector<Vector> v = good;
    v[1][1] = bad;
    ASSERT_ERROR(check_encoded("Text", v, 2, 2), ErrorCode::InvalidData, msg::encoder_returned_non_finite("Text"));
  }
}

}  // namespace
}  // namespace zel::detail
