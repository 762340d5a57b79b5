// What the database refuses at its door: vectors and queries that are not
// finite, and adds once every id has been handed out.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "database/database_config.hpp"
#include "storage/metadata_store.hpp"
#include "test_util.hpp"
#include "zel/database.hpp"
#include "zel/hnsw_index.hpp"

namespace zel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::uint32_t DIM = 4;
constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float NAN_ = std::numeric_limits<float>::quiet_NaN();

DatabaseConfig small_config(const fs::path& dir) { return testing::l2_database(dir, DIM); }

Metadata dated(std::string date) {
  Metadata md;
  md.date = std::move(date);
  return md;
}

TEST(DatabaseInputTest, NonFiniteVectorsAndQueriesAreRefused) {
  TempDir tmp;
  VectorDatabase db(small_config(tmp / "db"));
  ASSERT_OK(db.init());
  ASSERT_OK(db.add_vector(Vector({1, 0, 0, 0}), dated("a")));
  // 1e38 is a finite float, but its square is not: no distance to it could
  // be computed, so it would never come back from a query.
  const Vector bad[] = {Vector({NAN_, 0, 0, 0}), Vector({0, INF, 0, 0}), Vector({0, 0, -INF, 0}),
                        Vector({1e38f, 0, 0, 0}), Vector({0, 0, 0, 2e19f})};
  for (const Vector& v : bad) {
    ASSERT_ERROR(db.add_vector(v, dated("bad")), ErrorCode::InvalidArgument, msg::NON_FINITE_VECTOR);
    ASSERT_ERROR(db.query_vector(v), ErrorCode::InvalidArgument, msg::NON_FINITE_QUERY);
    QueryOptions filtered;
    filtered.date_filter = "a";
    ASSERT_ERROR(db.query_vector(v, filtered), ErrorCode::InvalidArgument, msg::NON_FINITE_QUERY);
  }
  EXPECT_EQ(db.size(), 1u);
  EXPECT_TRUE(db.find_by_date("bad").empty());
  // Nothing stored, no id consumed.
  ASSERT_OK_AND_ASSIGN(const auto id, db.add_vector(Vector({0, 1, 0, 0}), dated("b")));
  EXPECT_EQ(id, 2u);
  // Large but finite: stored and found.
  ASSERT_OK_AND_ASSIGN(const auto big, db.add_vector(Vector({1e18f, 0, 0, 0}), dated("c")));
  ASSERT_OK_AND_ASSIGN(const auto hits, db.query_vector(Vector({1e18f, 0, 0, 0})));
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].id, big);
}

TEST(DatabaseInputTest, IdsNeverWrapPastTheTop) {
  constexpr std::uint64_t TOP = std::numeric_limits<std::uint64_t>::max();
  TempDir tmp;
  const fs::path dir = tmp / "db";
  { VectorDatabase(small_config(dir)).init().value(); }
  // A database whose highest record holds the id just below the top.
  {
    HnswConfig hc;
    hc.dimension = DIM;
    hc.metric = DistanceMetric::L2;
    HnswIndex index(hc);
    ASSERT_OK(index.add(TOP - 1, Vector({1, 0, 0, 0})));
    ASSERT_OK(index.save((dir / "index.hnsw").string()));
    MetadataStore records(dir / "metadata.jsonl");
    ASSERT_OK(records.init());
    Metadata md = dated("old");
    md.id = TOP - 1;
    ASSERT_OK(records.add(md));
    ASSERT_OK(records.sync());
  }
  // Files written by hand, as by a build that kept no manifest.
  fs::remove(dir / "MANIFEST");
  {
    ASSERT_OK_AND_ASSIGN(auto db, open_database(dir));
    ASSERT_OK_AND_ASSIGN(const auto last, db.add_vector(Vector({0, 1, 0, 0}), dated("last")));
    EXPECT_EQ(last, TOP);
    for (int attempt = 0; attempt < 2; ++attempt) {
      ASSERT_ERROR(db.add_vector(Vector({0, 0, 1, 0}), dated("past")), ErrorCode::CapacityExceeded,
                   msg::IDS_EXHAUSTED);
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    EXPECT_EQ(db.next_id(), VectorDatabase::NO_IDS_LEFT);
#pragma GCC diagnostic pop
    EXPECT_EQ(db.size(), 2u);
    EXPECT_TRUE(db.find_by_date("past").empty());
    EXPECT_FALSE(db.get_metadata(0).has_value());
    EXPECT_FALSE(db.get_metadata(1).has_value());
  }
  // Reopened with the top id stored, the counter does not start over.
  ASSERT_OK_AND_ASSIGN(auto db, open_database(dir));
  EXPECT_EQ(db.size(), 2u);
  ASSERT_ERROR(db.add_vector(Vector({0, 0, 1, 0}), dated("past")), ErrorCode::CapacityExceeded, msg::IDS_EXHAUSTED);
  EXPECT_EQ(db.size(), 2u);
}

}  // namespace
}  // namespace zel
