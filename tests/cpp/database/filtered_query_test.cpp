// Queries with complete_filters against brute force over every record, for
// each kind of filter at shares from none to most of the records, on a
// graph built with the diverse rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "test_util.hpp"
#include "zel/database.hpp"

namespace zel {
namespace {

// Builds one database of 5000 random 8-dimensional vectors whose metadata comes from each record's
// index by fixed arithmetic, so the test can recompute the passing records (passes) and the exact
// nearest answer (brute_force). The first test runs sixteen option sets through query_vector and
// matching_ids and compares them with those references. The second checks distances_to on a mixed
// list of ids. The third removes every odd id and checks that removed records appear in no query
// result or match list. All checks assume the ids added in SetUp run from 1 in insertion order, so
// records_[id - 1] and i + 1 line up with them.
constexpr std::uint32_t DIM = 8;
constexpr std::uint64_t N = 5000;

// Turns a day number into a date string using months of 28 days: day 40 gives month 1, day 12,
// which is "2024-02-13". Zero padding makes string order match date order.
std::string date_of(std::uint64_t day) {
  const int month = static_cast<int>(day / 28), d = static_cast<int>(day % 28);
  char buf[16];
  std::snprintf(buf, sizeof buf, "2024-%02d-%02d", month + 1, d + 1);
  return buf;
}

Metadata record_for(std::uint64_t i) {
  Metadata md;
  md.type = static_cast<DocumentType>(i % 11);
  // 7919 and 336 share no factor, so i maps to a different day for every index within each run of
  // 336, and every day is used.
  md.date = date_of((i * 7919) % 336);  // 12 months of 28 days
  // Platinum indices are 7 mod 1000, which are odd. Other odd indices (even ids) are gold, and
  // even indices (odd ids) are silver.
  md.asset = i % 1000 == 7 ? "platinum" : (i % 2 ? "gold" : "silver");  // platinum: 5 records
  // The index times a fixed constant, taken mod 10, picks the bias. The case names count on shares
  // of about 7, 2 and 1 tenths.
  const std::uint64_t roll = (i * 2654435761u) % 10;
  md.bias = roll < 7 ? "BULLISH" : roll < 9 ? "BEARISH" : "NEUTRAL";
  return md;
}

// Reference filter: an unset option accepts every record, and the set options must all hold. Date
// bounds are inclusive string comparisons, so a reversed range matches nothing.
bool passes(const Metadata& md, const QueryOptions& o) {
  return (!o.type_filter || md.type == *o.type_filter) && (!o.date_filter || md.date == *o.date_filter) &&
         (!o.date_from || md.date >= *o.date_from) && (!o.date_to || md.date <= *o.date_to) &&
         (!o.asset_filter || md.asset == *o.asset_filter) && (!o.bias_filter || md.bias == *o.bias_filter);
}

class FilteredQueryTest : public ::testing::Test {
 protected:
  // Each test gets a fresh database in its own temporary directory. records_ keeps the metadata as
  // the database returns it, including the id, which later checks read as md.id.
  void SetUp() override {
    DatabaseConfig config;
    config.path = tmp_ / "db";
    config.dimension = DIM;
    config.metric = DistanceMetric::L2;
    config.neighbor_selection = NeighborSelection::Diverse;
    db_ = std::make_unique<VectorDatabase>(config);
    ASSERT_OK(db_->init());
    vectors_ = testing::random_vectors(N, DIM, 5);
    for (std::uint64_t i = 0; i < N; ++i) {
      ASSERT_OK_AND_ASSIGN(auto id, db_->add_vector(vectors_[i], record_for(i)));
      records_.push_back(*db_->get_metadata(id));
    }
  }

  // The exact answer: every passing record, nearest first (ties by id),
  // the first of each date when asked, cut to k.
  std::vector<std::uint64_t> brute_force(const Vector& q, const QueryOptions& o) const {
    std::vector<std::pair<float, std::uint64_t>> all;
    for (std::uint64_t i = 0; i < N; ++i)
      if (passes(records_[i], o)) all.emplace_back(compute_distance(q, vectors_[i], DistanceMetric::L2), i + 1);
    // Pair comparison sorts by distance first and then by id.
    std::sort(all.begin(), all.end());
    std::vector<std::uint64_t> out;
    std::set<std::string> dates;
    for (const auto& [d, id] : all) {
      // The k check comes before the date check. Under deduplication, a record whose date was
      // already taken is skipped and does not count toward k.
      if (out.size() == o.k) break;
      if (o.deduplicate_by_date && !dates.insert(records_[id - 1].date).second) continue;
      out.push_back(id);
    }
    return out;
  }

  testing::TempDir tmp_;
  std::unique_ptr<VectorDatabase> db_;
  std::vector<Vector> vectors_;
  std::vector<Metadata> records_;
};

TEST_F(FilteredQueryTest, EveryFilterKindAgainstBruteForce) {
  struct Case {
    const char* name;
    std::function<void(QueryOptions&)> set;
  };
  const Case cases[] = {
      {"type (1/11)", [](QueryOptions& o) { o.type_filter = DocumentType::Journal; }},
      {"one date", [](QueryOptions& o) { o.date_filter = date_of(40); }},
      {"asset, fewer than k", [](QueryOptions& o) { o.asset_filter = "platinum"; }},
      {"asset, none", [](QueryOptions& o) { o.asset_filter = "copper"; }},
      {"asset (1/2)", [](QueryOptions& o) { o.asset_filter = "gold"; }},
      {"date range, one month", [](QueryOptions& o) { o.date_from = "2024-03-01"; o.date_to = "2024-03-31"; }},
      {"date range, ten months", [](QueryOptions& o) { o.date_from = "2024-02-01"; o.date_to = "2024-11-28"; }},
      {"date range, reversed", [](QueryOptions& o) { o.date_from = "2024-05-01"; o.date_to = "2024-04-01"; }},
      {"bias (7/10)", [](QueryOptions& o) { o.bias_filter = "BULLISH"; }},
      {"bias (1/10), no metadata", [](QueryOptions& o) { o.bias_filter = "NEUTRAL"; o.include_metadata = false; }},
      {"type and bias", [](QueryOptions& o) { o.type_filter = DocumentType::Chart; o.bias_filter = "BEARISH"; }},
      {"one per date", [](QueryOptions& o) { o.deduplicate_by_date = true; }},
      {"one per date, type", [](QueryOptions& o) { o.deduplicate_by_date = true; o.type_filter = DocumentType::Journal; }},
      {"one per date, three dates", [](QueryOptions& o) {
         o.deduplicate_by_date = true;
         o.date_from = "2024-01-01";
         o.date_to = "2024-01-03";
       }},
      {"k above ef_search", [](QueryOptions& o) { o.bias_filter = "BULLISH"; o.k = 120; }},
      {"no filter", [](QueryOptions&) {}},
  };
  // The same five queries are used for every case.
  const auto queries = testing::random_vectors(5, DIM, 6);
  // These pool hits and exact-answer sizes over all cases and queries for the recall bound at the
  // end.
  std::size_t found = 0, wanted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueryOptions o;
    // complete_filters is set before the case's own changes, so every case runs with it. A case
    // may also change k or include_metadata.
    o.complete_filters = true;
    c.set(o);
    std::size_t matches = 0;
    std::vector<std::uint64_t> matching;
    for (const auto& md : records_) {
      matches += passes(md, o);
      if (passes(md, o)) matching.push_back(md.id);
    }
    // The match list must contain exactly the passing ids, in record order.
    EXPECT_EQ(db_->matching_ids(o), matching);
    for (const auto& q : queries) {
      const auto truth = brute_force(q, o);
      ASSERT_OK_AND_ASSIGN(auto got, db_->query_vector(q, o));
      // Brute force gives min(k, matches), further capped by the number of distinct dates under
      // deduplication, so the sizes must agree exactly.
      ASSERT_EQ(got.size(), truth.size()) << "min(k, matches) results";
      std::set<std::string> dates;
      for (std::size_t i = 0; i < got.size(); ++i) {
        const Metadata& md = records_[got[i].id - 1];
        EXPECT_TRUE(passes(md, o)) << got[i].id;
        if (o.deduplicate_by_date) {
          EXPECT_TRUE(dates.insert(md.date).second) << "date repeated";
        }
        if (i > 0) {
          EXPECT_LE(got[i - 1].distance, got[i].distance);
        }
        EXPECT_EQ(got[i].metadata.has_value(), o.include_metadata);
      }
      const std::set<std::uint64_t> want(truth.begin(), truth.end());
      std::size_t hits = 0;
      for (const auto& r : got) hits += want.count(r.id);
      // Few matches are scanned exactly; many go through the graph.
      if (matches <= 200) {
        // With at most 200 matches the result must be exactly the brute-force set. Above that,
        // only the pooled 95% recall below applies.
        EXPECT_EQ(hits, truth.size());
      }
      found += hits;
      wanted += truth.size();
    }
  }
  // Cases with no matches, such as "copper" or the reversed range, add nothing to either total.
  EXPECT_GE(static_cast<double>(found) / static_cast<double>(wanted), 0.95);
}

TEST_F(FilteredQueryTest, DistancesToChosenRecordsAreExact) {
  const Vector q = testing::random_vectors(1, DIM, 8)[0];
  const std::vector<std::uint64_t> ids = {N, 3, N + 7, 3, 1};  // any order, repeats, an unknown id
  ASSERT_OK_AND_ASSIGN(auto got, db_->distances_to(q, ids));
  // N + 7 has no record and is dropped, while the repeated 3 is kept and request order is
  // preserved, leaving 4 results.
  ASSERT_EQ(got.size(), 4u);
  const std::uint64_t known[] = {N, 3, 3, 1};
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].id, known[i]);
    // Exact float equality: the reported distance must match compute_distance bit for bit.
    EXPECT_EQ(got[i].distance, compute_distance(q, vectors_[known[i] - 1], DistanceMetric::L2));
  }
  // A query one component too long must fail with DimensionMismatch and this message.
  ASSERT_ERROR(db_->distances_to(testing::random_vectors(1, DIM + 1, 8)[0], ids), ErrorCode::DimensionMismatch,
               "Query dimension mismatch");
}

TEST_F(FilteredQueryTest, RemovedRecordsNeverComeBack) {
  // Removes every odd id, which are exactly the silver records.
  for (std::uint64_t id = 1; id <= N; id += 2) ASSERT_OK(db_->remove(id));
  QueryOptions o;
  o.complete_filters = true;
  o.asset_filter = "gold";  // even ids: all of them stay
  ASSERT_OK_AND_ASSIGN(auto got, db_->query_vector(vectors_[0], o));
  // 2495 gold records remain (five even ids are platinum), so the 10 results reflect the default
  // k, not a shortage of matches.
  EXPECT_EQ(got.size(), 10u);
  o.asset_filter = "silver";  // odd ids: all removed
  ASSERT_OK_AND_ASSIGN(got, db_->query_vector(vectors_[0], o));
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(db_->matching_ids(o).empty());
  o.asset_filter.reset();
  o.deduplicate_by_date = true;
  o.k = 1000;  // more than there are dates: one hit for each date left
  std::set<std::string> dates;
  // Only even ids remain, so the distinct dates among them give the expected number of results.
  for (std::uint64_t id = 2; id <= N; id += 2) dates.insert(records_[id - 1].date);
  ASSERT_OK_AND_ASSIGN(got, db_->query_vector(vectors_[0], o));
  EXPECT_EQ(got.size(), dates.size());
}

}  // namespace
}  // namespace zel
