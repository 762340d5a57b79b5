/*
 * Drives VectorDatabase through its files on disk: the layout and the config.json format, init and
 * open_database, the id counter across removes, reopens and crash copies, the rollback of refused
 * adds, and the answers of a database that is not ready or was moved from. It also covers queries
 * with ef_search and filters, and the training-data export. Each test works in a TempDir with
 * small_config, an L2 database of dimension 4, and stores points on the first axis, so the L2
 * distance between two items is the difference of their x values. Persistence is checked by ending
 * a scope, where destruction syncs a ready database, and then reopening with open_database or
 * comparing file bytes.
 */
#include "zel/database.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <utility>

#include "database/database_config.hpp"
#include "test_util.hpp"

namespace zel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

// Small enough to write vectors by hand. config.json records it as "dimension": 4.
constexpr std::uint32_t DIM = 4;

// testing::l2_database gives metric L2, which config.json writes as 1.
DatabaseConfig small_config(const fs::path& dir) { return testing::l2_database(dir, DIM); }

// A point on the first axis, so L2 distances between items are plain.
Vector axis(float x) { return Vector(std::vector<float>{x, 0.0f, 0.0f, 0.0f}); }

// source_file is derived from the date, which is why exported lines carry "src-" followed by the
// date.
Metadata record(std::string date, DocumentType type = DocumentType::Journal, std::string asset = "",
                std::string bias = "") {
  Metadata md;
  md.type = type;
  md.date = std::move(date);
  md.asset = std::move(asset);
  md.bias = std::move(bias);
  md.source_file = "src-" + md.date;
  return md;
}

// Uses EXPECT_OK so the helper can return by value. A failed init still marks the test as failed.
VectorDatabase ready_db(const fs::path& dir) {
  VectorDatabase db(small_config(dir));
  EXPECT_OK(db.init());
  return db;
}

// ---- Layout and configuration -------------------------------------------

TEST(DatabaseConfigTest, PathsAndWrittenForm) {
  // Every file has a fixed name under the root, and the model and projection files sit in the
  // models subdirectory.
  const DatabasePaths p("/data/db");
  EXPECT_EQ(p.vectors_file, fs::path("/data/db/vectors.bin"));
  EXPECT_EQ(p.index_file, fs::path("/data/db/index.hnsw"));
  EXPECT_EQ(p.metadata_file, fs::path("/data/db/metadata.jsonl"));
  EXPECT_EQ(p.config_file, fs::path("/data/db/config.json"));
  EXPECT_EQ(p.text_model_file, fs::path("/data/db/models/all-MiniLM-L6-v2.onnx"));
  EXPECT_EQ(p.image_model_file, fs::path("/data/db/models/clip-vit-b32.onnx"));
  EXPECT_EQ(p.projection_file, fs::path("/data/db/models/projection.bin"));

  // The config is written with sorted keys, two-space indent and no trailing newline. The metric
  // is written as its enum number, so Cosine is 0 and L2Squared is 3.
  EXPECT_EQ(format_database_config(DatabaseConfig{}),
            "{\n  \"dimension\": 512,\n  \"hnsw_m\": 16,\n  \"metric\": 0,\n  \"version\": 1\n}");
  DatabaseConfig c;
  c.dimension = 384;
  c.metric = DistanceMetric::L2Squared;
  c.hnsw_m = 32;
  EXPECT_EQ(format_database_config(c),
            "{\n  \"dimension\": 384,\n  \"hnsw_m\": 32,\n  \"metric\": 3,\n  \"version\": 1\n}");
}

// Keys that are missing keep their defaults, while unknown keys and "version" are ignored.
// hnsw_ef_search and max_elements are never taken from the file, so they stay 50 and 1000000 in
// every case.
TEST(DatabaseConfigTest, ReadingTheFile) {
  struct Case {
    std::string text;
    std::uint32_t dimension;
    DistanceMetric metric;
    std::uint64_t hnsw_m;
  };
  // The last case shows that a whole float is accepted and a fractional one is truncated: 8.9
  // becomes 8.
  const Case cases[] = {
      {R"({"dimension": 384})", 384, DistanceMetric::Cosine, 16},
      {R"({"metric": 1, "version": 7, "other": "x"})", 512, DistanceMetric::L2, 16},
      {R"({"dimension": 8, "hnsw_m": 4, "metric": 2})", 8, DistanceMetric::DotProduct, 4},
      {"{}", 512, DistanceMetric::Cosine, 16},
      {R"({"dimension": 384.0, "hnsw_m": 8.9})", 384, DistanceMetric::Cosine, 8},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.text);
    const DatabaseConfig got = read_database_config(in, "/db");
    EXPECT_EQ(got.path, fs::path("/db")) << c.text;
    EXPECT_EQ(got.dimension, c.dimension) << c.text;
    EXPECT_EQ(got.metric, c.metric) << c.text;
    EXPECT_EQ(got.hnsw_m, c.hnsw_m) << c.text;
    EXPECT_EQ(got.hnsw_ef_search, 50u) << c.text;
    EXPECT_EQ(got.max_elements, 1000000u) << c.text;
  }

  // Each bad input must throw a nlohmann::json exception whose what() names the kind. Comments are
  // not accepted, an array root fails at value(), and any number outside its member's range throws
  // out_of_range rather than being cast; 4294967296 is one past the largest uint32.
  const std::pair<std::string, std::string> bad[] = {
      {"{\"dimension\": 3", "parse_error"},
      {"// comment\n{}", "parse_error"},
      {"[1, 2]", "cannot use value() with array"},
      {R"({"dimension": "big"})", "type_error"},
      // Numbers no member can hold (a float beyond its integer once made the
      // cast undefined).
      {R"({"dimension": 1e999})", "out_of_range"},
      {R"({"dimension": 4294967296.0})", "out_of_range"},
      {R"({"hnsw_m": -5.0})", "out_of_range"},
      {R"({"metric": 1e10})", "out_of_range"},
  };
  for (const auto& [text, what] : bad) {
    std::istringstream in(text);
    try {
      (void)read_database_config(in, "/db");
      // Reaching this line means nothing was thrown, which is a failure.
      ADD_FAILURE() << "no exception for " << text;
    } catch (const nlohmann::json::exception& e) {
      EXPECT_NE(std::string(e.what()).find(what), std::string::npos) << e.what();
    }
  }
}

TEST(DatabaseConfigTest, ExistsAndEnsureDirs) {
  TempDir tmp;
  const DatabasePaths p(tmp / "db");
  // A directory that does not exist yet is not a database.
  EXPECT_FALSE(p.exists());
  ASSERT_OK(p.ensure_dirs());
  EXPECT_TRUE(fs::is_directory(p.models_dir));
  write_file(p.vectors_file, "data");
  // Data files alone are not enough. exists() requires config.json.
  EXPECT_FALSE(p.exists()) << "data files without config.json are not a database";
  write_file(p.config_file, "{}");
  EXPECT_TRUE(p.exists());

  write_file(tmp / "plain", "x");
  // A regular file in the middle of the path makes directory creation fail with IoError and a
  // non-empty message.
  const auto r = DatabasePaths(tmp / "plain" / "db").ensure_dirs();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::IoError);
  EXPECT_FALSE(r.error().message.empty());
}

// ---- Lifecycle and writes -------------------------------------------------

TEST(DatabaseLifecycleTest, InitWritesConfigAndIdsCountFromOne) {
  TempDir tmp;
  auto db = ready_db(tmp / "db");
  EXPECT_TRUE(db.is_ready());
  // init writes config.json at once, with metric 1 for L2.
  EXPECT_EQ(read_file(tmp / "db" / "config.json"),
            "{\n  \"dimension\": 4,\n  \"hnsw_m\": 16,\n  \"metric\": 1,\n  \"version\": 1\n}");
  EXPECT_TRUE(fs::is_directory(tmp / "db" / "models"));

  // A vector of the wrong dimension is refused before an id is assigned, so the next add still
  // gets 1.
  ASSERT_ERROR(db.add_vector(Vector(3), record("2024-01-01")), ErrorCode::DimensionMismatch,
               msg::DIMENSION_MISMATCH);
  ASSERT_OK_AND_ASSIGN(auto first, db.add_vector(axis(1), record("2024-01-01")));
  ASSERT_OK_AND_ASSIGN(auto second, db.add_vector(axis(2), record("2024-01-02")));
  EXPECT_EQ(first, 1u) << "a refused dimension consumes no id";
  EXPECT_EQ(second, 2u);
  EXPECT_EQ(db.size(), 2u);

  // The caller's record is copied; its own id is ignored.
  Metadata md = record("2024-01-03");
  // The record is taken by value. The database gives it id 3 and ignores the 77, and the caller's
  // copy keeps 77.
  md.id = 77;
  ASSERT_OK_AND_ASSIGN(auto third, db.add_vector(axis(3), md));
  EXPECT_EQ(md.id, 77u);
  ASSERT_TRUE(db.get_metadata(third).has_value());
  EXPECT_EQ(db.get_metadata(third)->id, third);
  EXPECT_FALSE(db.get_metadata(77).has_value());
  EXPECT_EQ(db.get_vector(third)->data, axis(3).data);
}

// After ids 1 to 4 are added and 3 is removed, three records are left. Counting them would give 4
// as the next id, but the counter must start above the highest stored id, at 5.
TEST(DatabaseLifecycleTest, ReopenedCounterStartsAboveEveryStoredId) {
  // Ids 1..4, then 3 removed: counting records would hand out 4 again.
  TempDir tmp;
  {
    auto db = ready_db(tmp / "db");
    for (int i = 1; i <= 4; ++i) ASSERT_OK(db.add_vector(axis(i), record("2024-01-0" + std::to_string(i))));
    ASSERT_OK(db.remove(3));
  }
  {
    ASSERT_OK_AND_ASSIGN(auto db, open_database(tmp / "db"));
    EXPECT_EQ(db.size(), 3u);
    ASSERT_OK_AND_ASSIGN(auto id, db.add_vector(axis(5), record("2024-01-05")));
    EXPECT_EQ(id, 5u);
    EXPECT_EQ(db.get_vector(4)->data, axis(4).data) << "the earlier vector is intact";
    ASSERT_OK(db.sync());
    // Id 6 reaches only the metadata file; a copy taken now is what a crash
    // would leave behind.
    ASSERT_OK(db.add_vector(axis(6), record("2024-01-06")));
    // The copy is taken before the destructor syncs, so it holds id 6's record but not its vector.
    fs::copy(tmp / "db", tmp / "crashed", fs::copy_options::recursive);
  }
  ASSERT_OK_AND_ASSIGN(auto db, open_database(tmp / "crashed"));
  // Ids 1, 2, 4 and 5 are live. The record of id 6, which has no vector, is not counted.
  EXPECT_EQ(db.size(), 4u);
  ASSERT_OK_AND_ASSIGN(auto id, db.add_vector(axis(7), record("2024-01-07")));
  // The counter still starts above 6, because an id seen only in the metadata file is not handed
  // out again.
  EXPECT_EQ(id, 7u);
  EXPECT_EQ(db.get_metadata(7)->date, "2024-01-07");
  ASSERT_OK_AND_ASSIGN(auto results, db.query_vector(axis(4), QueryOptions{}));
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results[0].id, 4u);
}

TEST(DatabaseLifecycleTest, ReopenedVectorsFileKnowsItsLiveVectors) {
  TempDir tmp;
  // Reads the eight bytes at offset 16 of vectors.bin, which this test treats as the file's
  // live-vector count.
  const auto live_count = [&] {
    const std::string bytes = read_file(tmp / "db" / "vectors.bin");
    std::uint64_t count = 0;
    std::memcpy(&count, bytes.data() + 16, sizeof count);
    return count;
  };
  {
    auto db = ready_db(tmp / "db");
    for (int i = 1; i <= 3; ++i) ASSERT_OK(db.add_vector(axis(i), record("d")));
  }
  const std::string vectors_before = read_file(tmp / "db" / "vectors.bin");
  {
    ASSERT_OK_AND_ASSIGN(auto db, open_database(tmp / "db"));
    ASSERT_OK(db.query_vector(axis(1), {}));
  }
  // Opening and querying only must leave the vectors file byte for byte as it was.
  EXPECT_EQ(read_file(tmp / "db" / "vectors.bin"), vectors_before) << "a session that only reads writes nothing";
  {
    ASSERT_OK_AND_ASSIGN(auto db, open_database(tmp / "db"));
    ASSERT_OK(db.remove(2));
    ASSERT_OK(db.add_vector(axis(4), record("d")));
    ASSERT_OK(db.add_vector(axis(5), record("d")));
  }
  // 3 vectors at the reopen, minus one removed, plus two added, gives 4. This count needs the
  // reopened file to know its 3 earlier vectors.
  EXPECT_EQ(live_count(), 4u) << "the earlier vectors are counted after a reopen";
}

TEST(DatabaseLifecycleTest, UpdateMetadataStoresUnderTheGivenId) {
  TempDir tmp;
  {
    auto db = ready_db(tmp / "db");
    for (int i = 1; i <= 7; ++i) ASSERT_OK(db.add_vector(axis(i), record("2024-01-0" + std::to_string(i))));

    Metadata md = record("2030-05-05", DocumentType::Chart);
    md.id = 7;
    // The record is stored under the id argument. Its own id 7 neither redirects the update nor
    // overwrites record 7.
    ASSERT_OK(db.update_metadata(5, md));
    EXPECT_EQ(db.get_metadata(5)->date, "2030-05-05");
    EXPECT_EQ(db.get_metadata(5)->id, 5u);
    EXPECT_EQ(db.get_metadata(7)->date, "2024-01-07") << "the record's own id does not decide";

    // A default-constructed record is stored under id 2 and must not appear as id 0.
    ASSERT_OK(db.update_metadata(2, Metadata{}));
    EXPECT_FALSE(db.get_metadata(0).has_value()) << "a fresh record must not create id 0";
    EXPECT_EQ(db.get_metadata(2)->id, 2u);

    // Updating an id with no vector fails and creates no record.
    ASSERT_ERROR(db.update_metadata(99, md), ErrorCode::NotFound, msg::VECTOR_ID_NOT_FOUND);
    EXPECT_FALSE(db.get_metadata(99).has_value());

    Metadata bad = record("2024-01-01");
    bad.bias = "\xff\xfe";
    // A record with invalid bytes is refused, and the old record of id 1 is kept.
    ASSERT_ERROR(db.update_metadata(1, bad), ErrorCode::InvalidData, msg::METADATA_NOT_UTF8);
    EXPECT_EQ(db.get_metadata(1)->date, "2024-01-01");
  }
  ASSERT_OK_AND_ASSIGN(auto db, open_database(tmp / "db"));
  // Destruction synced the updates, so the reopened database sees them.
  EXPECT_EQ(db.get_metadata(5)->date, "2030-05-05") << "updates reach the file at sync";
  EXPECT_EQ(db.get_metadata(5)->type, DocumentType::Chart);
  EXPECT_FALSE(db.get_metadata(0).has_value());
}

TEST(DatabaseLifecycleTest, FailedAddLeavesNoTrace) {
  TempDir tmp;
  {
    auto db = ready_db(tmp / "db");
    ASSERT_OK(db.add_vector(axis(1), record("2024-01-01")));
    // A lead byte without its continuation, in each string field in turn.
    for (auto field : {&Metadata::date, &Metadata::source_file, &Metadata::asset, &Metadata::bias,
                       &Metadata::content_hash}) {
      Metadata bad = record("2024-01-02");
      bad.*field = "ok\xc3(";
      ASSERT_ERROR(db.add_vector(axis(2), bad), ErrorCode::InvalidData, msg::METADATA_NOT_UTF8);
    }
    // None of the refused adds left a vector, a record or a searchable hit.
    EXPECT_EQ(db.size(), 1u);
    EXPECT_EQ(db.find_by_date("2024-01-02").size(), 0u);
    ASSERT_OK_AND_ASSIGN(auto results, db.query_vector(axis(2), QueryOptions{}));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].id, 1u);
    ASSERT_OK_AND_ASSIGN(auto next, db.add_vector(axis(2), record("2024-01-02")));
    // The refused adds consumed no id, so the next add gets 2.
    EXPECT_EQ(next, 2u);
  }
  ASSERT_OK_AND_ASSIGN(auto db, open_database(tmp / "db"));
  // After the reopen, exactly the two accepted records are there.
  EXPECT_EQ(db.size(), 2u);
  EXPECT_EQ(db.all_dates(), (std::vector<std::string>{"2024-01-01", "2024-01-02"}));
}

TEST(DatabaseLifecycleTest, CapacityReachedUndoesNothingElse) {
  TempDir tmp;
  DatabaseConfig c = small_config(tmp / "db");
  c.max_elements = 2;
  VectorDatabase db(c);
  ASSERT_OK(db.init());
  ASSERT_OK(db.add_vector(axis(1), record("a")));
  ASSERT_OK(db.add_vector(axis(2), record("b")));
  // The full index is reported as CapacityExceeded, and no record is left for "c".
  ASSERT_ERROR(db.add_vector(axis(3), record("c")), ErrorCode::CapacityExceeded, msg::INDEX_CAPACITY_REACHED);
  EXPECT_TRUE(db.find_by_date("c").empty());
  ASSERT_OK(db.remove(1));
  ASSERT_OK_AND_ASSIGN(auto id, db.add_vector(axis(3), record("c")));
  // Unlike a validation failure, the capacity failure used up id 3, so the add after remove(1)
  // gets 4.
  EXPECT_EQ(id, 4u) << "the failed add consumed id 3";
}

TEST(DatabaseLifecycleTest, RemoveAndRemoveByDate) {
  TempDir tmp;
  auto db = ready_db(tmp / "db");
  // x is the size before each add, so ids 1 to 5 sit at x 0 to 4, and ids 2 to 4 share a date.
  for (const char* date : {"2024-01-01", "2024-01-02", "2024-01-02", "2024-01-02", "2024-01-03"}) {
    ASSERT_OK(db.add_vector(axis(static_cast<float>(db.size())), record(date)));
  }
  ASSERT_ERROR(db.remove(42), ErrorCode::NotFound, msg::VECTOR_ID_NOT_FOUND);
  ASSERT_OK(db.remove(1));
  // A second remove of the same id is NotFound.
  ASSERT_ERROR(db.remove(1), ErrorCode::NotFound, msg::VECTOR_ID_NOT_FOUND);
  EXPECT_FALSE(db.get_vector(1).has_value());
  EXPECT_FALSE(db.get_metadata(1).has_value());

  ASSERT_OK_AND_ASSIGN(auto removed, db.remove_by_date("2024-01-02"));
  // remove_by_date returns how many it removed: three the first time and 0 once none are left.
  EXPECT_EQ(removed, 3u);
  ASSERT_OK_AND_ASSIGN(auto none, db.remove_by_date("2024-01-02"));
  EXPECT_EQ(none, 0u);
  EXPECT_EQ(db.size(), 1u);
  EXPECT_EQ(db.all_dates(), std::vector<std::string>{"2024-01-03"});
  ASSERT_OK(db.compact());
  db.optimize();
  // After compact and optimize, the stats still report the one live vector.
  EXPECT_EQ(db.stats().total_vectors, 1u);
  EXPECT_EQ(db.stats().dimension, DIM);
  EXPECT_EQ(db.stats().index_type, "HNSW");
}

TEST(DatabaseLifecycleTest, OperationsThatNeedEmbeddingModels) {
  TempDir tmp;
  auto db = ready_db(tmp / "db");
  const std::string texts[] = {"a", "b"};
  const Metadata mds[] = {record("x"), record("y")};
  const fs::path paths[] = {"charts/gold.png", "charts/silver.png"};
  // Without encoders, every text and image operation reports NotImplemented with its own message.
  ASSERT_ERROR(db.add_text("text", record("x")), ErrorCode::NotImplemented, msg::TEXT_ENCODING_REQUIRES_ONNX);
  ASSERT_ERROR(db.add_text("text", DocumentType::Journal, "2024-01-01"), ErrorCode::NotImplemented,
               msg::TEXT_ENCODING_REQUIRES_ONNX);
  ASSERT_ERROR(db.add_image("c.png", record("x")), ErrorCode::NotImplemented, msg::IMAGE_ENCODING_REQUIRES_ONNX);
  ASSERT_ERROR(db.add_image("c.png"), ErrorCode::NotImplemented, msg::IMAGE_ENCODING_REQUIRES_ONNX);
  ASSERT_ERROR(db.query_text("gold", {}), ErrorCode::NotImplemented, msg::TEXT_QUERY_REQUIRES_ONNX);
  ASSERT_ERROR(db.query_image("c.png", {}), ErrorCode::NotImplemented, msg::IMAGE_QUERY_REQUIRES_ONNX);

  // In a batch, the first item's encoder error is wrapped with index 0 as InvalidData.
  ASSERT_ERROR(db.add_texts(texts, mds), ErrorCode::InvalidData,
               msg::failed_at_index(0, msg::TEXT_ENCODING_REQUIRES_ONNX));
  // A length mismatch between items and records is InvalidArgument and is checked before anything
  // else.
  ASSERT_ERROR(db.add_texts(texts, std::span(mds, 1)), ErrorCode::InvalidArgument, msg::TEXTS_METADATA_SIZE);
  ASSERT_ERROR(db.add_images(paths, mds), ErrorCode::InvalidData,
               msg::failed_at_index(0, msg::IMAGE_ENCODING_REQUIRES_ONNX));
  ASSERT_ERROR(db.add_images(std::span(paths, 1), mds), ErrorCode::InvalidArgument, msg::PATHS_METADATA_SIZE);
  // An empty batch succeeds even without an encoder.
  ASSERT_OK_AND_ASSIGN(auto none, db.add_texts({}, {}));
  EXPECT_TRUE(none.empty());

  ASSERT_OK_AND_ASSIGN(auto id, db.add_vector(axis(1), record("x")));
  // None of the refused operations consumed an id.
  EXPECT_EQ(id, 1u) << "the refused operations consumed no id";
}

// Every operation on a database that is not ready answers without touching
// anything: never initialised, failed init and moved from.
TEST(DatabaseLifecycleTest, NotReadyDatabaseAnswersEveryOperation) {
  TempDir tmp;
  write_file(tmp / "blocker", "a file where the directory should be");

  // Each state is built by a factory, so every pass gets a fresh database.
  std::vector<std::pair<std::string, std::function<VectorDatabase()>>> states;
  states.emplace_back("never initialised", [&] { return VectorDatabase(small_config(tmp / "unused")); });
  states.emplace_back("failed init", [&] {
    VectorDatabase db(small_config(tmp / "blocker" / "db"));
    EXPECT_FALSE(db.init().has_value());
    return db;
  });
  states.emplace_back("moved from", [&] {
    auto db = ready_db(tmp / "moved");
    EXPECT_OK(db.add_vector(axis(1), record("2024-01-01")));
    // The moved-from object is returned after its contents went to taker, which is destroyed when
    // the lambda ends.
    VectorDatabase taker = std::move(db);
    EXPECT_TRUE(taker.is_ready());
    return db;
  });

  // Every writing or querying call must answer IoError with DATABASE_NOT_INITIALIZED.
  const auto not_ready = [](const auto& r) {
    return !r.has_value() && r.error().code == ErrorCode::IoError &&
           r.error().message == msg::DATABASE_NOT_INITIALIZED;
  };
  for (auto& [name, make] : states) {
    SCOPED_TRACE(name);
    VectorDatabase db = make();
    EXPECT_FALSE(db.is_ready());
    EXPECT_TRUE(not_ready(db.add_vector(axis(1), record("x"))));
    EXPECT_TRUE(not_ready(db.update_metadata(1, record("x"))));
    EXPECT_TRUE(not_ready(db.remove(1)));
    EXPECT_TRUE(not_ready(db.sync()));
    EXPECT_TRUE(not_ready(db.compact()));
    EXPECT_TRUE(not_ready(db.query_vector(axis(1), {})));
    EXPECT_TRUE(not_ready(db.remove_by_date("2024-01-01")));
    EXPECT_TRUE(not_ready(db.export_training_data(tmp / "out.jsonl")));
    // A refused export does not even create its output file.
    EXPECT_FALSE(fs::exists(tmp / "out.jsonl"));
    // optimize has no result, so it only has to return. The readers answer with empty values or
    // zero.
    db.optimize();
    EXPECT_EQ(db.size(), 0u);
    EXPECT_EQ(db.stats().total_vectors, 0u);
    EXPECT_FALSE(db.get_vector(1).has_value());
    EXPECT_FALSE(db.get_metadata(1).has_value());
    EXPECT_TRUE(db.find_by_date("2024-01-01").empty());
    EXPECT_TRUE(db.find_by_type(DocumentType::Journal).empty());
    EXPECT_TRUE(db.find_by_asset("").empty());
    EXPECT_EQ(db.count_by_type(DocumentType::Journal), 0u);
    EXPECT_TRUE(db.all_dates().empty());
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    EXPECT_TRUE(db.apply_filters({{1, 0.5f}}, {}).empty());
#pragma GCC diagnostic pop
  }
  // Constructing a database with a path writes nothing until init.
  EXPECT_FALSE(fs::exists(tmp / "unused")) << "a database that was never initialised touches no file";
}

TEST(DatabaseLifecycleTest, MovesKeepTheDatabaseWhole) {
  TempDir tmp;
  auto a = ready_db(tmp / "a");
  ASSERT_OK(a.add_vector(axis(1), record("2024-01-01")));
  auto b = ready_db(tmp / "b");
  ASSERT_OK(b.add_vector(axis(1), record("2024-02-01")));
  ASSERT_OK(b.add_vector(axis(2), record("2024-02-02")));

  // Move assignment syncs b's own database to disk before taking a's. The reopen further down
  // shows both of b's records.
  b = std::move(a);  // b's own data is synced before it is replaced
  EXPECT_FALSE(a.is_ready());
  EXPECT_EQ(b.all_dates(), std::vector<std::string>{"2024-01-01"});
  ASSERT_OK_AND_ASSIGN(auto id, b.add_vector(axis(2), record("2024-01-02")));
  // The id counter moved with the data, so the next add in the moved database gets 2.
  EXPECT_EQ(id, 2u) << "the counter moves with the database";
  auto& self = b;
  // Self-move assignment leaves the database ready.
  b = std::move(self);
  EXPECT_TRUE(b.is_ready());

  ASSERT_OK_AND_ASSIGN(auto reopened, open_database(tmp / "b"));
  EXPECT_EQ(reopened.size(), 2u);
  EXPECT_EQ(reopened.all_dates(), (std::vector<std::string>{"2024-02-01", "2024-02-02"}));
}

TEST(DatabaseLifecycleTest, DestructionPersistsOnlyReadyDatabases) {
  TempDir tmp;
  {
    auto db = ready_db(tmp / "db");
    ASSERT_OK(db.add_vector(axis(1), record("2024-01-01")));
    // An add does not write the index file. It appears only when the database is destroyed.
    EXPECT_FALSE(fs::exists(tmp / "db" / "index.hnsw"));
  }
  for (const char* name : {"index.hnsw", "vectors.bin", "metadata.jsonl", "config.json"}) {
    EXPECT_TRUE(fs::exists(tmp / "db" / name)) << name;
  }
  for (const auto& entry : fs::directory_iterator(tmp / "db")) {
    // No file with ".tmp." in its name is left in the directory.
    EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
  }

  // A vectors file of another dimension fails init; nothing is written.
  fs::create_directories(tmp / "other");
  {
    auto db = ready_db(tmp / "other");
    ASSERT_OK(db.add_vector(axis(1), record("2024-01-01")));
  }
  const std::string index_before = read_file(tmp / "other" / "index.hnsw");
  const std::string metadata_before = read_file(tmp / "other" / "metadata.jsonl");
  {
    // The default dimension, 512, disagrees with the dimension-4 files, so init fails with a
    // message naming both.
    auto r = create_bellwether_db(tmp / "other");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, ErrorCode::DimensionMismatch);
    EXPECT_EQ(r.error().message, msg::file_dimension_mismatch(DIM, 512));
  }
  // A database whose init failed writes nothing when it is destroyed, so the index and metadata
  // bytes are unchanged.
  EXPECT_EQ(read_file(tmp / "other" / "index.hnsw"), index_before);
  EXPECT_EQ(read_file(tmp / "other" / "metadata.jsonl"), metadata_before);
}

// ---- Opening ------------------------------------------------------------

TEST(OpenDatabaseTest, MissingOrUnreadableConfiguration) {
  TempDir tmp;
  // open_database does not create a missing database.
  ASSERT_ERROR(open_database(tmp / "nowhere"), ErrorCode::IoError, msg::DATABASE_NOT_FOUND);
  EXPECT_FALSE(fs::exists(tmp / "nowhere"));

  fs::create_directories(tmp / "data_only");
  write_file(tmp / "data_only" / "metadata.jsonl", "{\"id\":1}\n");
  // A metadata file without config.json is not a database, and the models directory is not
  // created.
  ASSERT_ERROR(open_database(tmp / "data_only"), ErrorCode::IoError, msg::DATABASE_NOT_FOUND);
  EXPECT_FALSE(fs::exists(tmp / "data_only" / "models")) << "nothing is created";

  fs::create_directories(tmp / "dir_config" / "config.json");
  // A config.json that is a directory fails to read with IoError.
  ASSERT_ERROR(open_database(tmp / "dir_config"), ErrorCode::IoError, msg::FAILED_TO_READ_CONFIG);

  for (const char* text : {"{\"dimension\":", "[1]", "{\"dimension\":\"x\"}"}) {
    fs::create_directories(tmp / "bad");
    write_file(tmp / "bad" / "config.json", text);
    // Malformed config JSON is thrown to the caller as a json exception rather than returned as an
    // error.
    EXPECT_THROW((void)open_database(tmp / "bad"), nlohmann::json::exception) << text;
    EXPECT_FALSE(fs::exists(tmp / "bad" / "models")) << "nothing is created before the file is read";
  }
}

TEST(OpenDatabaseTest, ConfigurationReadBackAndRewritten) {
  TempDir tmp;
  fs::create_directories(tmp / "db");
  write_file(tmp / "db" / "config.json", R"({"dimension": 384})");
  {
    ASSERT_OK_AND_ASSIGN(auto db, open_database(tmp / "db"));
    EXPECT_TRUE(db.is_ready());
    // Keys missing from the file get defaults: Cosine and hnsw_m 16.
    EXPECT_EQ(std::as_const(db).config().dimension, 384u);
    EXPECT_EQ(std::as_const(db).config().metric, DistanceMetric::Cosine);
    EXPECT_EQ(std::as_const(db).config().hnsw_m, 16u);
    // The writable reference, deprecated, still reaches the database's copy.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    db.config().hnsw_ef_search = 300;
#pragma GCC diagnostic pop
    EXPECT_EQ(std::as_const(db).config().hnsw_ef_search, 300u) << "config() refers to the database's copy";
  }
  // At destruction the file is rewritten in full form with every key. The changed ef_search is not
  // among the keys.
  EXPECT_EQ(read_file(tmp / "db" / "config.json"),
            "{\n  \"dimension\": 384,\n  \"hnsw_m\": 16,\n  \"metric\": 0,\n  \"version\": 1\n}");
  ASSERT_OK_AND_ASSIGN(auto db, open_database(tmp / "db"));
  // ef_search reverts to its default, 50, on reopen.
  EXPECT_EQ(std::as_const(db).config().hnsw_ef_search, 50u) << "not persisted";

  // Creating a database builds the missing parent directories, with the default config and its
  // files.
  ASSERT_OK_AND_ASSIGN(auto fresh, create_bellwether_db(tmp / "new" / "tree"));
  EXPECT_EQ(std::as_const(fresh).config().dimension, 512u);
  EXPECT_TRUE(fs::exists(tmp / "new" / "tree" / "vectors.bin"));
  EXPECT_TRUE(fs::is_directory(tmp / "new" / "tree" / "models"));
  EXPECT_EQ(read_file(tmp / "new" / "tree" / "config.json"), format_database_config(DatabaseConfig{}));
}

// The index file records its metric: a configuration that names another
// one (here the default Cosine for an L2 database) gives way to it, and
// "config.json" keeps telling the truth.
TEST(OpenDatabaseTest, StoredMetricWinsOverTheConfiguration) {
  TempDir tmp;
  {
    VectorDatabase db = ready_db(tmp.path());  // L2
    ASSERT_OK(db.add_vector(axis(1), record("2024-01-01")));
    ASSERT_OK(db.add_vector(axis(3), record("2024-01-02")));
    ASSERT_OK(db.close());
  }
  DatabaseConfig cosine = small_config(tmp.path());
  cosine.metric = DistanceMetric::Cosine;
  VectorDatabase db(cosine);
  // init with a Cosine config over an L2 index switches the database's config to L2.
  ASSERT_OK(db.init());
  EXPECT_EQ(std::as_const(db).config().metric, DistanceMetric::L2);
  ASSERT_OK_AND_ASSIGN(const auto hits, db.query_vector(axis(0.5f)));
  ASSERT_EQ(hits.size(), 2u);
  // Against points at x 1 and 3, a query at 0.5 has L2 distances 0.5 and 2.5. Both points point
  // the same way as the query, so both cosine distances would be 0.
  EXPECT_EQ(hits[0].distance, 0.5f);  // L2; both cosine distances would be 0
  EXPECT_EQ(hits[1].distance, 2.5f);
  ASSERT_OK(db.close());
  // config.json is rewritten with the stored metric, so it matches the original L2 config.
  EXPECT_EQ(read_file(tmp / "config.json"), format_database_config(small_config(tmp.path())));
  ASSERT_OK_AND_ASSIGN(auto reopened, open_database(tmp.path()));
  EXPECT_EQ(std::as_const(reopened).config().metric, DistanceMetric::L2);
}

TEST(OpenDatabaseTest, DamagedFilesFailClearlyAndLoseNothing) {
  TempDir tmp;
  const fs::path dir = tmp / "db";
  {
    auto db = ready_db(dir);
    for (int i = 1; i <= 20; ++i) ASSERT_OK(db.add_vector(axis(i), record("2024-01-" + std::to_string(10 + i))));
  }
  const std::string index = read_file(dir / "index.hnsw");
  const std::string metadata = read_file(dir / "metadata.jsonl");

  // A truncated index file is refused and left as it is.
  for (std::size_t keep : {std::size_t{0}, std::size_t{10}, std::size_t{81}, index.size() / 2, index.size() - 1}) {
    write_file(dir / "index.hnsw", index.substr(0, keep));
    auto r = open_database(dir);
    ASSERT_FALSE(r.has_value()) << keep;
    EXPECT_EQ(r.error().code, ErrorCode::InvalidFormat) << keep << ": " << r.error().message;
    // A failed open does not touch the metadata file.
    EXPECT_EQ(read_file(dir / "metadata.jsonl"), metadata);
  }
  write_file(dir / "index.hnsw", index);

  // A committed metadata file cut inside its last line would leave a vector
  // without its record: it is refused as well, naming the file.
  write_file(dir / "metadata.jsonl", metadata.substr(0, metadata.size() - 5));
  // Removing the last 5 bytes of the metadata file fails its checksum, and the error names the
  // file.
  ASSERT_ERROR(open_database(dir), ErrorCode::InvalidFormat, msg::checksum_mismatch((dir / "metadata.jsonl").string()));
  write_file(dir / "metadata.jsonl", metadata);
  {
    ASSERT_OK_AND_ASSIGN(auto db, open_database(dir));
    EXPECT_EQ(db.size(), 20u);
    EXPECT_EQ(db.all_dates().size(), 20u);
    ASSERT_OK_AND_ASSIGN(auto id, db.add_vector(axis(99), record("2024-02-01")));
    // With both files restored, all 20 records load and the counter resumes at 21.
    EXPECT_EQ(id, 21u);
  }
  ASSERT_OK_AND_ASSIGN(auto db, open_database(dir));
  EXPECT_EQ(db.size(), 21u);
  EXPECT_TRUE(db.get_metadata(21).has_value());
}

// ---- Queries ----------------------------------------------------------

class DatabaseQueryTest : public ::testing::Test {
 protected:
  // ready_db returns by value and the database is moved into the unique_ptr. tmp_ is declared
  // before db_, so the database is destroyed and syncs while the directory still exists.
  void SetUp() override {
    db_ = std::make_unique<VectorDatabase>(ready_db(tmp_ / "db"));
  }
  VectorDatabase& db() { return *db_; }

  TempDir tmp_;
  std::unique_ptr<VectorDatabase> db_;
};

TEST_F(DatabaseQueryTest, NearestFirstWithMetadata) {
  for (int i = 0; i < 100; ++i) {
    // 100 points at x 0 to 99, with ids 1 to 100.
    ASSERT_OK(db().add_vector(axis(static_cast<float>(i)), record("2024-01-01", DocumentType::Journal)));
  }
  ASSERT_ERROR(db().query_vector(Vector(DIM + 1), {}), ErrorCode::DimensionMismatch, msg::QUERY_DIMENSION_MISMATCH);

  ASSERT_OK_AND_ASSIGN(auto results, db().query_vector(axis(40.2f), {}));
  // Default options return 10 hits.
  ASSERT_EQ(results.size(), 10u);
  for (std::size_t i = 0; i < results.size(); ++i) {
    // Each score is 1 minus its distance, and the hits come in ascending distance.
    EXPECT_FLOAT_EQ(results[i].score, 1.0f - results[i].distance);
    ASSERT_TRUE(results[i].metadata.has_value());
    EXPECT_EQ(results[i].metadata->id, results[i].id);
    if (i > 0) {
      EXPECT_LE(results[i - 1].distance, results[i].distance);
    }
  }
  // The nearest point to 40.2 is x = 40, at L2 distance 0.2.
  EXPECT_EQ(results[0].id, 41u);  // axis(40) was the 41st add
  EXPECT_NEAR(results[0].distance, 0.2f, 1e-5);

  QueryOptions bare;
  bare.include_metadata = false;
  ASSERT_OK_AND_ASSIGN(auto plain, db().query_vector(axis(40.2f), bare));
  ASSERT_EQ(plain.size(), 10u);
  // With include_metadata off, the hits carry no record.
  EXPECT_FALSE(plain[0].metadata.has_value());
}

TEST_F(DatabaseQueryTest, EfSearchBoundsResultsAndStays) {
  for (int i = 0; i < 300; ++i) ASSERT_OK(db().add_vector(axis(static_cast<float>(i)), record("d")));
  QueryOptions o;
  o.k = 100;
  ASSERT_OK_AND_ASSIGN(auto small, db().query_vector(axis(0), o));
  // With the default ef_search of 50, k = 100 yields only 50 hits, so the count is bounded by
  // ef_search.
  EXPECT_EQ(small.size(), 50u);
  o.ef_search = 200;
  ASSERT_OK_AND_ASSIGN(auto large, db().query_vector(axis(0), o));
  EXPECT_EQ(large.size(), 100u);
  // An ef_search of 0 leaves the earlier value in place, so 200 still applies.
  o.ef_search = 0;
  ASSERT_OK_AND_ASSIGN(auto later, db().query_vector(axis(0), o));
  EXPECT_EQ(later.size(), 100u);

  o.k = std::numeric_limits<std::uint64_t>::max();
  o.type_filter = DocumentType::Journal;
  ASSERT_OK_AND_ASSIGN(auto huge, db().query_vector(axis(0), o));
  // A huge k, on the filtered path with a type every record has, is still bounded by the ef_search
  // of 200 set earlier.
  EXPECT_EQ(huge.size(), 200u) << "an absurd k is bounded by ef_search";
}

TEST_F(DatabaseQueryTest, FiltersDuringAndAfterTheSearch) {
  struct Item {
    float x;
    const char* date;
    DocumentType type;
    const char* asset;
    const char* bias;
  };
  const Item items[] = {
      {0, "2024-01-01", DocumentType::Journal, "gold", "bullish"},
      {1, "2024-01-02", DocumentType::Journal, "gold", "bearish"},
      {2, "2024-01-02", DocumentType::WeeklyRundown, "silver", "bullish"},
      {3, "2024-01-03", DocumentType::Journal, "silver", "bullish"},
      {4, "2024-01-31", DocumentType::WeeklyRundown, "gold", "neutral"},
      {5, "2024-02-01", DocumentType::Journal, "gold", "bullish"},
  };
  // Ids 1 to 6 at x 0 to 5. A query at 0 therefore returns matches in id order.
  for (const auto& it : items) {
    ASSERT_OK(db().add_vector(axis(it.x), record(it.date, it.type, it.asset, it.bias)));
  }
  const auto ids = [&](QueryOptions o) {
    auto r = db().query_vector(axis(0), o);
    EXPECT_TRUE(r.has_value());
    std::vector<std::uint64_t> out;
    for (const auto& q : *r) out.push_back(q.id);
    return out;
  };
  using Ids = std::vector<std::uint64_t>;
  QueryOptions o;
  o.type_filter = DocumentType::WeeklyRundown;
  EXPECT_EQ(ids(o), (Ids{3, 5}));
  o = {};
  o.type_filter = DocumentType::Chart;
  EXPECT_EQ(ids(o), Ids{});
  o = {};
  o.date_filter = "2024-01-02";
  EXPECT_EQ(ids(o), (Ids{2, 3}));
  o = {};
  o.asset_filter = "silver";
  o.date_filter = "2024-01-03";
  EXPECT_EQ(ids(o), (Ids{4}));
  o = {};
  o.date_from = "2024-01-02";
  o.date_to = "2024-01-31";
  // Both ends of the date range are included, giving ids 2 to 5.
  EXPECT_EQ(ids(o), (Ids{2, 3, 4, 5}));
  o = {};
  o.bias_filter = "bullish";
  EXPECT_EQ(ids(o), (Ids{1, 3, 4, 6}));
  o.include_metadata = false;
  // The bias filter reads records, so without metadata it lets every hit through.
  EXPECT_EQ(ids(o), (Ids{1, 2, 3, 4, 5, 6})) << "after-search filters need metadata";
  o = {};
  o.deduplicate_by_date = true;
  // Deduplication keeps the nearest hit of each date: ids 2 and 3 share a date, so only 2 stays.
  EXPECT_EQ(ids(o), (Ids{1, 2, 4, 5, 6}));
  o.k = 2;
  // k cuts the list after deduplication.
  EXPECT_EQ(ids(o), (Ids{1, 2}));

  EXPECT_EQ(db().count_by_type(DocumentType::Journal), 4u);
  EXPECT_EQ(db().count_by_type(DocumentType::Chart), 0u);
  EXPECT_EQ(db().find_by_asset("gold").size(), 4u);
  EXPECT_EQ(db().find_by_date("2024-01-02").size(), 2u);
  // A date prefix matches nothing.
  EXPECT_TRUE(db().find_by_date("2024-01").empty()) << "dates match exactly";
}

// apply_filters is deprecated (the queries apply the filters) but still answers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
TEST_F(DatabaseQueryTest, ApplyFiltersKeepsHitsWithoutRecords) {
  ASSERT_OK(db().add_vector(axis(0), record("2024-01-02")));
  ASSERT_OK(db().add_vector(axis(1), record("2024-01-02")));
  ASSERT_OK(db().add_vector(axis(2), record("2024-01-03")));
  QueryOptions o;
  o.deduplicate_by_date = true;
  o.bias_filter = "";
  // Id 99 has no record but is kept without metadata. Id 2 is dropped because it shares its date
  // with id 1, which comes first.
  const auto out = db().apply_filters({{1, 0.0f}, {99, 0.1f}, {2, 0.2f}, {3, 0.5f}}, o);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].id, 1u);
  EXPECT_EQ(out[1].id, 99u);
  EXPECT_FALSE(out[1].metadata.has_value());
  EXPECT_EQ(out[2].id, 3u);
  EXPECT_FLOAT_EQ(out[2].score, 0.5f);
  o.k = 0;
  // k = 0 returns nothing.
  EXPECT_TRUE(db().apply_filters({{1, 0.0f}}, o).empty());
}
#pragma GCC diagnostic pop

// ---- Date listing and export --------------------------------------------

TEST_F(DatabaseQueryTest, AllDatesAndExport) {
  EXPECT_TRUE(db().all_dates().empty());
  ASSERT_OK(db().export_training_data(tmp_ / "empty.jsonl"));
  // Exporting an empty database writes an empty file.
  EXPECT_EQ(read_file(tmp_ / "empty.jsonl"), "");

  Metadata chart;
  chart.type = DocumentType::Chart;
  chart.date = "2024-01-02";
  chart.source_file = "a.png";
  chart.gold_price = 20.5f;
  chart.content_hash = "h";
  chart.created_at = 5;
  ASSERT_OK(db().add_vector(axis(0), chart));

  Metadata full = record("2024-01-01", DocumentType::YearlyReport, "g\xc3\xb6ld", "up \"quoted\"");
  full.silver_price = 0.1f;
  full.dxy = 104.0f;
  full.gsr = 80.25f;
  full.vix = 13.5f;
  full.yield_10y = 4.0f;
  ASSERT_OK(db().add_vector(axis(1), full));
  // Type values 11 and 200 have no name and are exported as "unknown".
  ASSERT_OK(db().add_vector(axis(2), record("2024-01-03", static_cast<DocumentType>(11))));
  ASSERT_OK(db().add_vector(axis(3), record("", static_cast<DocumentType>(200))));
  ASSERT_OK(db().add_vector(axis(4), record("2024-01-03")));

  EXPECT_EQ(db().all_dates(), (std::vector<std::string>{"2024-01-01", "2024-01-02", "2024-01-03"}));

  ASSERT_OK(db().export_training_data(tmp_ / "out.jsonl"));
  std::ifstream in(tmp_ / "out.jsonl");
  std::map<std::uint64_t, std::string> lines;
  // Lines are keyed by their id, so the checks do not depend on line order.
  for (std::string line; std::getline(in, line);) lines[nlohmann::json::parse(line)["id"]] = line;
  ASSERT_EQ(lines.size(), 5u);
  // Keys are sorted, and only the price fields that were set appear. source_file is written as
  // "source", while content_hash and created_at are left out.
  EXPECT_EQ(lines[1], R"({"asset":"","bias":"","date":"2024-01-02","gold_price":20.5,"id":1,"source":"a.png","type":"chart"})");
  // Quotes are escaped and the non-ASCII bytes pass through unchanged. The float 0.1f is written
  // at double precision.
  EXPECT_EQ(lines[2],
            "{\"asset\":\"g\xc3\xb6ld\",\"bias\":\"up \\\"quoted\\\"\",\"date\":\"2024-01-01\",\"dxy\":104.0,"
            "\"gsr\":80.25,\"id\":2,\"silver_price\":0.10000000149011612,\"source\":\"src-2024-01-01\","
            "\"type\":\"yearly_report\",\"vix\":13.5,\"yield_10y\":4.0}");
  EXPECT_NE(lines[3].find(R"("type":"unknown")"), std::string::npos);
  EXPECT_NE(lines[4].find(R"("type":"unknown")"), std::string::npos);
  // The file ends with a newline.
  EXPECT_EQ(read_file(tmp_ / "out.jsonl").back(), '\n');

  // A missing parent directory fails with FAILED_TO_CREATE_OUTPUT.
  ASSERT_ERROR(db().export_training_data(tmp_ / "missing" / "out.jsonl"), ErrorCode::IoError,
               msg::FAILED_TO_CREATE_OUTPUT);
  // The database's own files are never the output.
  ASSERT_OK(db().sync());
  for (const char* own : {"metadata.jsonl", "index.hnsw", "vectors.bin", "config.json"}) {
    const std::string before = read_file(tmp_ / "db" / own);
    // A path that reaches one of the database's own files through "models/.." is refused as
    // output, and that file stays unchanged.
    ASSERT_ERROR(db().export_training_data(tmp_ / "db" / "models" / ".." / own), ErrorCode::IoError,
                 msg::FAILED_TO_CREATE_OUTPUT);
    EXPECT_EQ(read_file(tmp_ / "db" / own), before) << own;
  }
  if (fs::exists("/dev/full")) {
    // Where /dev/full exists, writes to it fail, which tests the write error instead of the open
    // error.
    ASSERT_ERROR(db().export_training_data("/dev/full"), ErrorCode::IoError, msg::failed_to_write_file("/dev/full"));
  }
}

}  // namespace
}  // namespace zel
