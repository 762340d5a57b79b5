// The flat index: exact search, its file format and hostile files.
#include "zel/flat_index.hpp"

#include <bit>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "test_util.hpp"

namespace zel {
namespace {

using testing::random_vector;
using testing::read_file;
using testing::write_file;

// Appends value's in-memory bytes. The built files therefore use host byte order, which the layout
// tests compare against real saves.
template <class T>
void put(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof(T));
}
// A flat file header followed by `body`.
std::string flat_file(std::uint32_t version, std::uint32_t dim, std::uint8_t metric, std::uint64_t count,
                      const std::string& body = "") {
  // The header is a 4-byte magic, a u32 version, a u32 dimension, a u8 metric and a u64 count, 21
  // bytes in all, followed by the entries.
  std::string out = "TALF";
  put(out, version);
  put(out, dim);
  put(out, metric);
  put(out, count);
  return out + body;
}

// Besides the four named metrics, includes a raw value built by cast, which search and save must
// carry like the others.
const DistanceMetric ALL_METRICS[] = {DistanceMetric::Cosine, DistanceMetric::L2, DistanceMetric::DotProduct,
                                      DistanceMetric::L2Squared, static_cast<DistanceMetric>(7)};

TEST(FlatIndex, SearchEqualsBruteForceWithIds) {
  std::mt19937 rng(1);
  for (const DistanceMetric metric : ALL_METRICS) {
    for (const std::uint32_t dim : {1u, 10u, 13u, 64u}) {
      SCOPED_TRACE("metric " + std::to_string(int(metric)) + " dim " + std::to_string(dim));
      FlatIndex index(dim, metric);
      std::vector<Vector> vectors;
      // Ids are 1000 + 7i, so a result cannot match by position alone. The brute-force results,
      // which hold positions, are mapped the same way before comparing.
      for (std::uint64_t i = 0; i < 203; ++i) {
        vectors.push_back(random_vector(rng, dim));
        ASSERT_OK(index.add(1000 + 7 * i, vectors.back()));
      }
      for (int q = 0; q < 5; ++q) {
        const Vector query = random_vector(rng, dim);
        // k 500 exceeds the 203 stored vectors, so every vector comes back.
        for (const std::size_t k : {1u, 10u, 203u, 500u}) {
          std::vector<SearchResult> want = brute_force_knn(query, vectors, k, metric);
          for (SearchResult& r : want) r.id = 1000 + 7 * r.id;
          EXPECT_EQ(index.search(query, k), want) << "k " << k;
        }
      }
    }
  }
}

TEST(FlatIndex, AddRejectsWithoutChangingAnything) {
  FlatIndex index(3, DistanceMetric::L2);
  const Vector v(std::vector<float>{1, 2, 3});
  ASSERT_OK(index.add(5, v));
  ASSERT_ERROR(index.add(6, Vector(std::vector<float>{1, 2})), ErrorCode::DimensionMismatch, "Dimension mismatch");
  ASSERT_ERROR(index.add(5, Vector(std::vector<float>{9, 9, 9})), ErrorCode::DuplicateId, "ID already exists");
  // Neither refused add left a trace: one entry, no id 6, and id 5 still holds its first vector.
  EXPECT_EQ(index.size(), 1u);
  EXPECT_FALSE(index.contains(6));
  EXPECT_EQ(index.get_vector(5)->data, v.data);
  EXPECT_FALSE(index.get_vector(6).has_value());
}

TEST(FlatIndex, EmptyIndexWrongDimensionAndZeroK) {
  FlatIndex index(4, DistanceMetric::Cosine);
  const Vector q(std::vector<float>{1, 0, 0, 0});
  EXPECT_TRUE(index.search(q, 5).empty());
  ASSERT_OK(index.add(1, q));
  // A query of the wrong dimension, or k of zero, gives an empty result rather than an error;
  // search_checked, tested at the end, reports such errors.
  EXPECT_TRUE(index.search(Vector(std::vector<float>{1, 0, 0}), 5).empty());
  EXPECT_TRUE(index.search(q, 0).empty());
  // The cosine distance of a vector to itself is 0.
  EXPECT_EQ(index.search(q, 5), (std::vector<SearchResult>{{1, 0.0f}}));
}

TEST(FlatIndex, SaveLoadRoundTrip) {
  testing::TempDir dir;
  std::mt19937 rng(2);
  // Dimension 0 is accepted; its entries hold only ids.
  for (const auto& [dim, metric, count] : {std::tuple{16u, DistanceMetric::DotProduct, 50}, {5u, DistanceMetric::L2, 0},
                                           {3u, static_cast<DistanceMetric>(7), 4}, {0u, DistanceMetric::Cosine, 2}}) {
    SCOPED_TRACE("dim " + std::to_string(dim) + " count " + std::to_string(count));
    FlatIndex index(dim, metric);
    // Ids are (1 << i%64) ^ i, reaching high bits of the 64-bit range so the file must carry full
    // ids.
    for (int i = 0; i < count; ++i) ASSERT_OK(index.add(std::uint64_t{1} << (i % 64) ^ i, random_vector(rng, dim)));
    const auto path = dir / "index.flat";
    ASSERT_OK(index.save(path.string()));
    // Each entry is an 8-byte id plus 4 bytes per float after the 21-byte header: 50 entries of 16
    // dims give 21 + 50*72 = 3621 bytes.
    EXPECT_EQ(std::filesystem::file_size(path), 21u + count * (8u + 4u * dim));

    ASSERT_OK_AND_ASSIGN(const FlatIndex loaded, FlatIndex::load(path.string()));
    EXPECT_EQ(loaded.dimension(), dim);
    EXPECT_EQ(loaded.metric(), metric);
    EXPECT_EQ(loaded.size(), index.size());
    const Vector q = random_vector(rng, dim);
    EXPECT_EQ(loaded.search(q, 100), index.search(q, 100));
    // Saving what was loaded gives the same bytes.
    ASSERT_OK(loaded.save((dir / "again.flat").string()));
    EXPECT_EQ(read_file(dir / "again.flat"), read_file(path));
  }
}

TEST(FlatIndex, ExactFileLayout) {
  testing::TempDir dir;
  FlatIndex index(2, DistanceMetric::L2Squared);
  ASSERT_OK(index.add(0x0102030405060708, Vector(std::vector<float>{1.5f, -2.0f})));
  ASSERT_OK(index.save((dir / "f").string()));
  std::string body;
  put<std::uint64_t>(body, 0x0102030405060708);
  put(body, 1.5f);
  put(body, -2.0f);
  // Version 1, and L2Squared is written as metric byte 3.
  EXPECT_EQ(read_file(dir / "f"), flat_file(1, 2, 3, 1, body));
  // Spells out the header bytes literally, so the test also fixes little-endian order instead of
  // trusting put.
  EXPECT_EQ(read_file(dir / "f").substr(0, 13), std::string("TALF\x01\0\0\0\x02\0\0\0\x03", 13));
}

TEST(FlatIndex, SaveFailsWhenFileCannotBeCreated) {
  testing::TempDir dir;
  const FlatIndex index(2, DistanceMetric::L2);
  // A missing parent directory is not created.
  ASSERT_ERROR(index.save((dir / "missing" / "f").string()), ErrorCode::IoError, "Failed to open file for writing");
  // A failed rewrite leaves the previous file in place.
  ASSERT_OK(index.save((dir / "f").string()));
  const std::string before = read_file(dir / "f");
  std::filesystem::create_directory(dir / "d");
  // Saving onto a directory fails. Afterwards only f and d exist, and f keeps its earlier bytes.
  EXPECT_FALSE(index.save((dir / "d").string()).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "d"));
  EXPECT_EQ(read_file(dir / "f"), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);  // no temporary left
}

TEST(FlatIndex, LoadRejectsBadFiles) {
  testing::TempDir dir;
  std::string one_entry;
  put<std::uint64_t>(one_entry, 9);
  put(one_entry, 1.0f);
  put(one_entry, 2.0f);
  std::string hnsw_file("LEZ\0", 4);  // how an HNSW index file starts
  put<std::uint32_t>(hnsw_file, 2);

  struct Case {
    const char* name;
    std::string bytes;
    ErrorCode code;
    std::string message;
  };
  const std::string invalid = "Invalid file format";
  // Truncations and impossible sizes all give InvalidFormat; only a wrong version has its own
  // message naming the number. The header cut stops at 20 of 21 bytes, and the last entry at 15 of
  // its 16 bytes. With dimension 0, 2^62 entries of 8 bytes would need 2^65 bytes, beyond 64-bit
  // range, yet the file holds one entry.
  const Case cases[] = {
      {"empty file", "", ErrorCode::InvalidFormat, invalid},
      {"short magic", "TAL", ErrorCode::InvalidFormat, invalid},
      {"HNSW index file", hnsw_file + std::string(40, '\0'), ErrorCode::InvalidFormat, invalid},
      {"no version", "TALF", ErrorCode::InvalidFormat, invalid},
      {"version 2", flat_file(2, 2, 1, 0), ErrorCode::InvalidFormat, "Unsupported file version: 2"},
      {"version 0", flat_file(0, 2, 1, 0), ErrorCode::InvalidFormat, "Unsupported file version: 0"},
      {"header cut", flat_file(1, 2, 1, 0).substr(0, 20), ErrorCode::InvalidFormat, invalid},
      {"count beyond file", flat_file(1, 2, 1, 2, one_entry), ErrorCode::InvalidFormat, invalid},
      {"last entry cut", flat_file(1, 2, 1, 1, one_entry.substr(0, 15)), ErrorCode::InvalidFormat, invalid},
      {"huge count", flat_file(1, 2, 1, ~std::uint64_t{0}, one_entry), ErrorCode::InvalidFormat, invalid},
      {"huge dimension", flat_file(1, ~std::uint32_t{0}, 1, 1, one_entry), ErrorCode::InvalidFormat, invalid},
      {"dimension 0, huge count", flat_file(1, 0, 1, std::uint64_t{1} << 62, one_entry), ErrorCode::InvalidFormat,
       invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "f", c.bytes);
    ASSERT_ERROR(FlatIndex::load((dir / "f").string()), c.code, c.message);
  }
  // A missing file is IoError, not InvalidFormat, and a directory path fails as well.
  ASSERT_ERROR(FlatIndex::load((dir / "absent").string()), ErrorCode::IoError, "Failed to open file for reading");
  EXPECT_FALSE(FlatIndex::load(dir.path().string()).has_value());
}

// The count, the ids and the vectors must agree with the bytes: a file that
// contradicts itself was damaged, and loading it would drop or change data.
TEST(FlatIndex, LoadRefusesFilesThatContradictThemselves) {
  testing::TempDir dir;
  const auto entry = [](std::uint64_t id, float x) {
    std::string e;
    put(e, id);
    put(e, x);
    return e;
  };
  const struct {
    const char* name;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"repeated id", flat_file(1, 1, 1, 2, entry(4, 1.0f) + entry(4, 5.0f)), "Invalid file format: duplicate id 4"},
      {"bytes after the last entry", flat_file(1, 1, 1, 2, entry(4, 1.0f) + entry(5, 5.0f) + "tail"),
       "Invalid file format: bytes after the last record"},
      {"count below the entries", flat_file(1, 1, 1, 1, entry(4, 1.0f) + entry(5, 5.0f)),
       "Invalid file format: bytes after the last record"},
      {"NaN", flat_file(1, 1, 1, 1, entry(4, std::numeric_limits<float>::quiet_NaN())),
       "Invalid file format: non-finite vector under id 4"},
      {"infinity", flat_file(1, 1, 1, 1, entry(6, -std::numeric_limits<float>::infinity())),
       "Invalid file format: non-finite vector under id 6"},
      {"checked version without a trailer", flat_file(0x101, 1, 1, 1, entry(4, 1.0f)), "Invalid file format"},
  };
  // With dimension 1 each entry is 12 bytes. A count of 1 over two entries leaves 12 surplus
  // bytes, reported like the tail. Version 0x101 is the checksummed form, whose 8-byte trailer is
  // missing here.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "f", c.bytes);
    ASSERT_ERROR(FlatIndex::load((dir / "f").string()), ErrorCode::InvalidFormat, c.message);
  }
}

TEST(FlatIndex, ChecksummedFileRoundTripsAndCatchesAnyFlippedByte) {
  testing::TempDir dir;
  std::mt19937 rng(5);
  FlatIndex index(3, DistanceMetric::L2);
  for (std::uint64_t id = 1; id <= 4; ++id) ASSERT_OK(index.add(id, random_vector(rng, 3)));
  const auto plain = dir / "plain", checked = dir / "checked";
  ASSERT_OK(index.save(plain.string()));
  ASSERT_OK(index.save(checked.string(), SaveOptions{.checksum = true}));
  const std::string bytes = read_file(checked);
  // Version 0x101, then the plain layout, then 8 checksum bytes.
  std::string want = read_file(plain);
  // Byte 5 is the version's second byte; setting it to 1 turns little-endian version 1 into 0x101.
  want[5] = 1;
  ASSERT_EQ(bytes.size(), want.size() + 8);
  EXPECT_EQ(bytes.substr(0, want.size()), want);

  ASSERT_OK_AND_ASSIGN(const FlatIndex loaded, FlatIndex::load(checked.string()));
  ASSERT_OK(loaded.save((dir / "again").string(), SaveOptions{.checksum = true}));
  EXPECT_EQ(read_file(dir / "again"), bytes);
  // Flipping bit 4 of any byte, whether header, entry or checksum, must make the load fail with
  // InvalidFormat.
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    std::string flipped = bytes;
    flipped[at] ^= 0x10;
    write_file(dir / "f", flipped);
    const auto r = FlatIndex::load((dir / "f").string());
    ASSERT_FALSE(r.has_value()) << "flip at " << at;
    EXPECT_EQ(r.error().code, ErrorCode::InvalidFormat);
  }
}

TEST(FlatIndex, NonFiniteVectorsAreRefused) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  FlatIndex index(2, DistanceMetric::L2);
  ASSERT_OK(index.add(1, Vector(std::vector<float>{1, 2})));
  // 1e38 is finite, but its square is not: no distance to it can be computed.
  for (const auto& v : {std::vector<float>{nan, 0}, std::vector<float>{0, inf}, std::vector<float>{-inf, 1},
                        std::vector<float>{1e38f, 0}}) {
    ASSERT_ERROR(index.add(2, Vector(v)), ErrorCode::InvalidArgument,
                 "Vector has NaN or infinite components, or a norm too large for 32-bit floats");
    // Plain search answers a bad query with no hits, while search_checked returns the reason.
    EXPECT_TRUE(index.search(Vector(v), 5).empty());
    ASSERT_ERROR(index.search_checked(Vector(v), 5), ErrorCode::InvalidArgument,
                 "Query has NaN or infinite components, or a norm too large for 32-bit floats");
  }
  EXPECT_EQ(index.size(), 1u);
  EXPECT_FALSE(index.contains(2));
  // A wrong dimension gets its own error code, ahead of any finiteness question.
  ASSERT_ERROR(index.search_checked(Vector(std::vector<float>{1}), 5), ErrorCode::DimensionMismatch,
               "Query dimension mismatch");
  // 1e18 squared is 1e36, still finite in 32-bit floats, so this query is accepted.
  ASSERT_OK_AND_ASSIGN(const auto hits, index.search_checked(Vector(std::vector<float>{1e18f, 0}), 5));
  EXPECT_EQ(hits.size(), 1u);
}

}  // namespace
}  // namespace zel
