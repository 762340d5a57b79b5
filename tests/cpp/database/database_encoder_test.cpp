// A database with encoders attached: what is stored and queried, the
// projection and its file, and the encoder faults that must store nothing.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <memory>

#include "fake_encoders.hpp"
#include "test_util.hpp"
#include "zel/database.hpp"

namespace zel {
namespace {

namespace fs = std::filesystem;
using testing::Fault;
using testing::FakeImageEncoder;
using testing::FakeTextEncoder;
using testing::TempDir;

// Database dimension for these tests. An encoder of this size needs no projection, and one of any
// other size gets one.
constexpr std::uint32_t DIM = 8;

// Uses EXPECT_OK rather than ASSERT_OK so the helper can still return the database by value. A
// failed init shows up as a test failure. max_elements can be lowered so that a batch runs into
// the index capacity.
VectorDatabase open_db(const fs::path& dir, std::uint32_t dim = DIM, std::uint64_t max_elements = 1000) {
  DatabaseConfig config;
  config.path = dir;
  config.dimension = dim;
  config.max_elements = max_elements;
  VectorDatabase db(config);
  EXPECT_OK(db.init());
  return db;
}

// Journal record keyed by its date, so a test can tell through find_by_date whether a record was
// left behind.
Metadata record(std::string date) {
  Metadata md;
  md.type = DocumentType::Journal;
  md.date = std::move(date);
  return md;
}

// Gives an empty vector when the id is absent, so a comparison fails with a readable diff instead
// of dereferencing an empty result.
std::vector<float> stored(const VectorDatabase& db, std::uint64_t id) {
  const auto v = db.get_vector(id);
  return v ? v->data : std::vector<float>{};
}

// With an encoder of the database's own dimension, the encoder's output is stored as is. The fake
// encoder is deterministic, so the expected vector can be rebuilt with testing::bytes_vector.
TEST(DatabaseEncoder, SameDimensionStoresTheEncoderVectors) {
  TempDir dir;
  VectorDatabase db = open_db(dir.path());
  auto encoder = std::make_shared<FakeTextEncoder>(DIM);
  ASSERT_OK(db.set_text_encoder(encoder));
  EXPECT_EQ(db.text_encoder(), encoder);

  // The first add gets id 1, so the batch below gets ids 2 to 4.
  ASSERT_OK_AND_ASSIGN(const std::uint64_t gold, db.add_text("gold rallied", record("2024-06-03")));
  const std::vector<std::string> texts = {"silver slipped", "dollar firm", "yields rose"};
  const std::vector<Metadata> records = {record("2024-06-04"), record("2024-06-05"), record("2024-06-06")};
  ASSERT_OK_AND_ASSIGN(const auto ids, db.add_texts(texts, records));
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{2, 3, 4}));
  // One call for add_text and one for the whole batch of three texts.
  EXPECT_EQ(encoder->calls, 2);  // the batch is one call
  // This overload builds the record from the type and date itself. It takes id 5.
  ASSERT_OK_AND_ASSIGN(const std::uint64_t dated, db.add_text("vix spiked", DocumentType::Journal, "2024-06-07"));

  EXPECT_EQ(stored(db, gold), testing::bytes_vector("gold rallied", DIM).data);
  EXPECT_EQ(stored(db, 3), testing::bytes_vector("dollar firm", DIM).data);
  EXPECT_EQ(db.get_metadata(dated)->date, "2024-06-07");
  // Querying with the exact stored text encodes to the same vector, so that record comes first
  // with a score of about 1.
  for (const auto& [text, id] : std::vector<std::pair<std::string, std::uint64_t>>{{"dollar firm", 3}, {"vix spiked", 5}}) {
    ASSERT_OK_AND_ASSIGN(const auto hits, db.query_text(text));
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits.front().id, id);
    EXPECT_NEAR(hits.front().score, 1.0f, 1e-5f);
  }
  // Equal dimensions need no projection, so no projection file is written.
  EXPECT_FALSE(fs::exists(db.paths().projection_file));

  // An empty batch succeeds and encodes nothing.
  ASSERT_OK_AND_ASSIGN(const auto none, db.add_texts({}, {}));
  EXPECT_TRUE(none.empty());
  // Three texts with two records are refused as a whole with InvalidArgument.
  ASSERT_ERROR(db.add_texts(texts, std::span(records).first(2)), ErrorCode::InvalidArgument,
               msg::TEXTS_METADATA_SIZE);
}

// Attaching nullptr detaches an encoder. Every encoded operation then fails exactly as in a
// database that never had one.
TEST(DatabaseEncoder, DetachingRestoresTheErrorsOfADatabaseWithoutModels) {
  TempDir dir;
  VectorDatabase db = open_db(dir.path());
  ASSERT_OK(db.set_text_encoder(std::make_shared<FakeTextEncoder>(DIM)));
  ASSERT_OK(db.set_image_encoder(std::make_shared<FakeImageEncoder>(DIM)));
  ASSERT_OK(db.set_text_encoder(nullptr));
  ASSERT_OK(db.set_image_encoder(nullptr));
  EXPECT_EQ(db.text_encoder(), nullptr);
  ASSERT_ERROR(db.add_text("t", record("d")), ErrorCode::NotImplemented, msg::TEXT_ENCODING_REQUIRES_ONNX);
  ASSERT_ERROR(db.query_text("t"), ErrorCode::NotImplemented, msg::TEXT_QUERY_REQUIRES_ONNX);
  ASSERT_ERROR(db.add_image("c.png"), ErrorCode::NotImplemented, msg::IMAGE_ENCODING_REQUIRES_ONNX);
  ASSERT_ERROR(db.query_image("c.png"), ErrorCode::NotImplemented, msg::IMAGE_QUERY_REQUIRES_ONNX);
  const std::vector<std::string> texts = {"a"};
  const std::vector<Metadata> records = {record("d")};
  // The batch form wraps the single-text error with the index that failed and reports InvalidData,
  // while add_text reports NotImplemented directly.
  ASSERT_ERROR(db.add_texts(texts, records), ErrorCode::InvalidData,
               msg::failed_at_index(0, msg::TEXT_ENCODING_REQUIRES_ONNX));
  ASSERT_ERROR(db.embed_texts(texts), ErrorCode::NotImplemented, msg::TEXT_ENCODING_REQUIRES_ONNX);

  // init() detaches, and attaching needs a ready database.
  ASSERT_OK(db.set_text_encoder(std::make_shared<FakeTextEncoder>(DIM)));
  // Re-running init on a ready database drops the attached encoder.
  ASSERT_OK(db.init());
  EXPECT_EQ(db.text_encoder(), nullptr);
  // A database that was never initialised refuses to attach an encoder with IoError, not with a
  // dimension error.
  VectorDatabase fresh(DatabaseConfig{});
  ASSERT_ERROR(fresh.set_text_encoder(std::make_shared<FakeTextEncoder>(DIM)), ErrorCode::IoError,
               msg::DATABASE_NOT_INITIALIZED);
  // An encoder that reports dimension 0 is refused when it is attached.
  ASSERT_ERROR(db.set_text_encoder(std::make_shared<FakeTextEncoder>(0)), ErrorCode::InvalidArgument,
               msg::ENCODER_DIMENSION_ZERO);
}

// Each encoder fault paired with the error it must produce. The expected counts and dimensions
// follow from three texts and DIM, for example 2 vectors returned for 3 texts, or DIM + 1 values
// per vector.
TEST(DatabaseEncoder, FaultyEncoderOutputStoresNothing) {
  const struct {
    Fault fault;
    ErrorCode code;
    std::string message;
  } cases[] = {
      {Fault::Error, ErrorCode::InvalidData, "model exploded"},
      {Fault::FewerVectors, ErrorCode::InvalidData, msg::encoder_returned_count("Text", 2, 3)},
      {Fault::WrongDimension, ErrorCode::DimensionMismatch, msg::encoder_returned_dimension("Text", DIM + 1, DIM)},
      {Fault::NaN, ErrorCode::InvalidData, msg::encoder_returned_non_finite("Text")},
      {Fault::Infinity, ErrorCode::InvalidData, msg::encoder_returned_non_finite("Text")},
  };
  const std::vector<std::string> texts = {"a", "b", "c"};
  const std::vector<Metadata> records = {record("1"), record("2"), record("3")};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    TempDir dir;
    VectorDatabase db = open_db(dir.path());
    auto encoder = std::make_shared<FakeTextEncoder>(DIM);
    ASSERT_OK(db.set_text_encoder(encoder));
    // The fault is turned on only after attaching, so set_text_encoder sees a working encoder and
    // the failure comes from the add itself.
    encoder->fault = c.fault;
    ASSERT_ERROR(db.add_texts(texts, records), c.code, c.message);
    EXPECT_EQ(db.size(), 0u);
    if (c.fault != Fault::FewerVectors) {
      // One text: the same checks (a single vector cannot be one too few).
      const auto one = db.add_text("a", record("1"));
      ASSERT_FALSE(one.has_value());
      EXPECT_EQ(one.error().code, c.code);
      // A query through the faulty encoder fails as well.
      EXPECT_FALSE(db.query_text("a").has_value());
    }
    EXPECT_EQ(db.size(), 0u);
    // Neither the batch nor the single add left a metadata record behind.
    EXPECT_TRUE(db.find_by_date("1").empty());
  }
}

// Capacity 2 with three texts makes the third insert fail after two have already gone in.
TEST(DatabaseEncoder, BatchFailuresLeaveNoPrefixBehind) {
  TempDir dir;
  VectorDatabase db = open_db(dir.path(), DIM, /*max_elements=*/2);
  auto encoder = std::make_shared<FakeTextEncoder>(DIM);
  ASSERT_OK(db.set_text_encoder(encoder));
  const std::vector<std::string> texts = {"a", "b", "c"};

  // A record the metadata file cannot hold is refused before any encoding.
  std::vector<Metadata> records = {record("1"), record("2"), record("3")};
  // The third record carries bytes the metadata store rejects as not UTF-8. Every record is
  // validated before the encoder runs, which is why calls stays 0.
  records[2].asset = "\xff";
  ASSERT_ERROR(db.add_texts(texts, records), ErrorCode::InvalidData,
               msg::failed_at_index(2, msg::METADATA_NOT_UTF8));
  EXPECT_EQ(encoder->calls, 0);

  // The third add exceeds the index capacity: the first two are taken back.
  records[2].asset.clear();
  // Unlike add_vector, the batch reports the capacity failure as InvalidData, wrapped with index
  // 2. Size 0 shows that ids 1 and 2 were rolled back.
  const auto r = db.add_texts(texts, records);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::InvalidData);
  EXPECT_EQ(r.error().message, msg::failed_at_index(2, msg::INDEX_CAPACITY_REACHED));
  EXPECT_EQ(db.size(), 0u);
  EXPECT_TRUE(db.find_by_date("1").empty() && db.find_by_date("2").empty());
}

// An encoder dimension that differs from the database's goes through a projection matrix. The
// matrix is kept in the projection file, so after a reopen the same text maps to the same bits.
TEST(DatabaseEncoder, ProjectionKeepsAnglesAndSurvivesReopening) {
  TempDir dir;
  constexpr std::uint32_t ENCODER_DIM = 6;  // below the database's: lengths and angles are kept
  std::vector<float> first_vector;
  {
    VectorDatabase db = open_db(dir.path());
    ASSERT_OK(db.set_text_encoder(std::make_shared<FakeTextEncoder>(ENCODER_DIM)));
    // The matrix is created lazily by the first encoded add, not when the encoder is attached.
    EXPECT_FALSE(fs::exists(db.paths().projection_file));  // nothing stored yet
    ASSERT_OK_AND_ASSIGN(const std::uint64_t a, db.add_text("gold", record("1")));
    ASSERT_OK(db.add_text("silver", record("2")));
    EXPECT_TRUE(fs::exists(db.paths().projection_file));
    first_vector = stored(db, a);
    ASSERT_EQ(first_vector.size(), DIM);

    const Vector gold = testing::bytes_vector("gold", ENCODER_DIM), silver = testing::bytes_vector("silver", ENCODER_DIM);
    const auto g = db.get_vector(1), s = db.get_vector(2);
    // Checks that the projected vectors keep the length and the pairwise dot product of the raw
    // 6-value outputs.
    EXPECT_NEAR(l2_norm(*g), l2_norm(gold), 1e-5f);
    EXPECT_NEAR(dot_product(*g, *s), dot_product(gold, silver), 1e-5f);
    ASSERT_OK(db.sync());
  }
  VectorDatabase db = open_db(dir.path());
  ASSERT_OK(db.set_text_encoder(std::make_shared<FakeTextEncoder>(ENCODER_DIM)));
  // A fresh database with the same encoder dimension reads the saved matrix, so "gold" is stored
  // exactly as before.
  ASSERT_OK_AND_ASSIGN(const std::uint64_t again, db.add_text("gold", record("3")));
  EXPECT_EQ(stored(db, again), first_vector);
  // Embedding alone gives the vectors an add stores, projection included.
  ASSERT_OK_AND_ASSIGN(const auto embedded, db.embed_texts(std::vector<std::string>{"silver", "gold"}));
  ASSERT_EQ(embedded.size(), 2u);
  EXPECT_EQ(embedded[0].data, stored(db, 2));
  EXPECT_EQ(embedded[1].data, first_vector);
  // So does the encoder's own output computed elsewhere, checked first.
  std::vector<float> raw = testing::bytes_vector("silver", ENCODER_DIM).data;
  const std::vector<float> gold_raw = testing::bytes_vector("gold", ENCODER_DIM).data;
  raw.insert(raw.end(), gold_raw.begin(), gold_raw.end());
  ASSERT_OK_AND_ASSIGN(const auto projected, db.from_text_encoder(raw, ENCODER_DIM));
  ASSERT_EQ(projected.size(), 2u);
  EXPECT_EQ(projected[0].data, embedded[0].data);
  EXPECT_EQ(projected[1].data, embedded[1].data);
  // The dimension passed must equal the attached encoder's dimension: 12 is reported against 6.
  ASSERT_ERROR(db.from_text_encoder(raw, ENCODER_DIM * 2), ErrorCode::DimensionMismatch,
               msg::encoder_returned_dimension("Text", ENCODER_DIM * 2, ENCODER_DIM));
  // A single NaN anywhere in the raw buffer refuses the whole call.
  raw[3] = std::numeric_limits<float>::quiet_NaN();
  ASSERT_ERROR(db.from_text_encoder(raw, ENCODER_DIM), ErrorCode::InvalidData, msg::encoder_returned_non_finite("Text"));
  ASSERT_OK_AND_ASSIGN(const auto hits, db.query_text("silver"));
  EXPECT_EQ(hits.front().id, 2u);

  // A second encoder dimension adds its own matrix to the file; the first
  // one stays as it was.
  const std::string before = [&] {
    std::ifstream in(db.paths().projection_file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }();
  // An encoder dimension of 12, above the database's 8, still gets its own matrix in the same
  // file.
  ASSERT_OK(db.set_image_encoder(std::make_shared<FakeImageEncoder>(12)));  // above: a projection onto a subspace
  std::ofstream(dir / "c.png", std::ios::binary) << "png bytes";
  ASSERT_OK(db.add_image(dir / "c.png"));
  EXPECT_GT(fs::file_size(db.paths().projection_file), before.size());
  // The text matrix is unchanged after the image matrix is added, so "gold" still maps to its
  // first stored vector.
  ASSERT_OK_AND_ASSIGN(const std::uint64_t third, db.add_text("gold", record("4")));
  EXPECT_EQ(stored(db, third), first_vector);
}

// A read-only database refuses encoded adds before encoding, so not even
// the projection file is written; queries still encode.
TEST(DatabaseEncoder, ReadOnlyRefusesAddsBeforeEncoding) {
  // The database is created and closed first, because read-only opening needs existing files.
  TempDir dir;
  { VectorDatabase db = open_db(dir.path()); }
  ASSERT_OK_AND_ASSIGN(VectorDatabase db, open_database(dir.path(), true));
  auto encoder = std::make_shared<FakeTextEncoder>(6);
  ASSERT_OK(db.set_text_encoder(encoder));
  ASSERT_ERROR(db.add_text("gold", record("1")), ErrorCode::IoError, msg::DATABASE_READ_ONLY);
  const std::vector<std::string> texts{"a", "b"};
  const std::vector<Metadata> records{record("1"), record("2")};
  ASSERT_ERROR(db.add_texts(texts, records), ErrorCode::IoError, msg::DATABASE_READ_ONLY);
  // Both adds are refused before the encoder runs. The encoder call count is 0 and no projection
  // file was written.
  EXPECT_EQ(encoder->calls.load(), 0);
  EXPECT_FALSE(fs::exists(db.paths().projection_file));
  // Queries write nothing, so a read-only database still encodes them, once.
  ASSERT_OK(db.query_text("gold"));
  EXPECT_EQ(encoder->calls.load(), 1);
}

// The previous session writes a projection for an encoder of dimension 4.
TEST(DatabaseEncoder, DamagedProjectionFileRefusesTheEncoder) {
  TempDir dir;
  {
    VectorDatabase db = open_db(dir.path());
    ASSERT_OK(db.set_text_encoder(std::make_shared<FakeTextEncoder>(4)));
    ASSERT_OK(db.add_text("gold", record("1")));
  }
  VectorDatabase db = open_db(dir.path());
  auto same_dim = std::make_shared<FakeTextEncoder>(DIM);
  // An encoder of the database's own dimension needs no projection, so attaching it succeeds.
  ASSERT_OK(db.set_text_encoder(same_dim));
  const fs::path file = db.paths().projection_file;
  // Cut the file by one byte. Attaching a dimension-4 encoder now reads the file and refuses it
  // with InvalidFormat.
  fs::resize_file(file, fs::file_size(file) - 1);
  ASSERT_ERROR(db.set_text_encoder(std::make_shared<FakeTextEncoder>(4)), ErrorCode::InvalidFormat,
               msg::INVALID_PROJECTION_FILE);
  // A refused attach keeps the encoder that was attached before.
  EXPECT_EQ(db.text_encoder(), same_dim);  // the previous encoder stays

  // A file whose matrix ends at another dimension than the database's.
  TempDir other;
  {
    // A 16-dimension database writes a matrix from dimension 4 to dimension 16.
    VectorDatabase wide = open_db(other.path(), 16);
    ASSERT_OK(wide.set_text_encoder(std::make_shared<FakeTextEncoder>(4)));
    ASSERT_OK(wide.add_text("gold", record("1")));
  }
  // Copied over this database's file, that matrix is refused because its target dimension, 16,
  // differs from 8.
  fs::copy_file(other / "models" / "projection.bin", file, fs::copy_options::overwrite_existing);
  ASSERT_ERROR(db.set_text_encoder(std::make_shared<FakeTextEncoder>(4)), ErrorCode::DimensionMismatch,
               msg::file_dimension_mismatch(16, DIM));
}

TEST(DatabaseEncoder, ImagesGoThroughTheImageEncoder) {
  TempDir dir;
  VectorDatabase db = open_db(dir.path());
  auto encoder = std::make_shared<FakeImageEncoder>(DIM);
  ASSERT_OK(db.set_image_encoder(encoder));
  // The fake image encoder encodes a file's bytes, so two different contents give two different
  // vectors.
  std::ofstream(dir / "GC_4H.png", std::ios::binary) << "first chart";
  std::ofstream(dir / "DXY_D1.png", std::ios::binary) << "second chart";

  ASSERT_OK_AND_ASSIGN(const std::uint64_t id, db.add_image(dir / "GC_4H.png"));
  // Without a record, add_image takes the asset from the file name without its extension and sets
  // the type to Chart.
  EXPECT_EQ(db.get_metadata(id)->asset, "GC_4H");
  EXPECT_EQ(db.get_metadata(id)->type, DocumentType::Chart);
  const std::vector<fs::path> paths = {dir / "DXY_D1.png"};
  const std::vector<Metadata> records = {record("2024-06-12")};
  ASSERT_OK_AND_ASSIGN(const auto ids, db.add_images(paths, records));
  ASSERT_OK_AND_ASSIGN(const auto hits, db.query_image(dir / "DXY_D1.png"));
  EXPECT_EQ(hits.front().id, ids.front());
  EXPECT_EQ(stored(db, id), testing::bytes_vector("first chart", DIM).data);

  // The encoder's own error (an unreadable file) comes back unchanged.
  ASSERT_ERROR(db.add_image(dir / "missing.png"), ErrorCode::IoError, "cannot read " + (dir / "missing.png").string());
  encoder->fault = Fault::WrongDimension;
  ASSERT_ERROR(db.query_image(dir / "GC_4H.png"), ErrorCode::DimensionMismatch,
               msg::encoder_returned_dimension("Image", DIM + 1, DIM));
  // Neither failure stored anything. Only the two images added earlier remain.
  EXPECT_EQ(db.size(), 2u);
}

}  // namespace
}  // namespace zel
