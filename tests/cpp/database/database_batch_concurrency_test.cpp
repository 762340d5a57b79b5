// Batch adds linked on several threads while other threads run batch
// queries (each on several threads, each installing its own ef_search) and
// single queries. Run under ThreadSanitizer by `./dev test`.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_util.hpp"
#include "zel/database.hpp"

namespace zel {
namespace {

constexpr std::uint32_t DIM = 16;

std::vector<float> random_rows(std::mt19937_64& rng, std::size_t n) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> rows(n * DIM);
  for (auto& x : rows) x = u(rng);
  return rows;
}

std::vector<Metadata> records(std::size_t n) {
  std::vector<Metadata> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i].type = static_cast<DocumentType>(i % 3);
    out[i].date = "2024-01-" + std::to_string(10 + i % 10);
  }
  return out;
}

TEST(DatabaseBatchConcurrencyTest, ParallelBatchAddsWhileBatchesAndSingleQueriesRun) {
  testing::TempDir tmp;
  DatabaseConfig config;
  config.path = tmp / "db";
  config.dimension = DIM;
  config.neighbor_selection = NeighborSelection::Diverse;
  VectorDatabase db(config);
  ASSERT_OK(db.init());
  std::mt19937_64 rng(1);
  std::vector<float> all = random_rows(rng, 100);
  // Seeds 100 rows in one call, so the first later batch is expected to get ids from 101 onward
  // (checked in the batch loop below).
  ASSERT_OK(db.add_vectors(all, DIM, records(100), 1));

  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&, t] {
      std::mt19937_64 local(10 + t);
      // Readers run until the adding thread sets done, but always for at least 5 rounds, so each
      // reader queries even if all adds finish first.
      for (int round = 0; !done || round < 5; ++round) {
        QueryOptions o;
        o.k = 5;
        // Thread 0 asks for ef_search 20 and thread 1 for 50, so two batch queries with different
        // ef_search values run at the same time.
        o.ef_search = 20 + 30 * t;
        // Odd rounds add a Chart type filter.
        if (round % 2) o.type_filter = DocumentType::Chart;
        const std::vector<float> queries = random_rows(local, 6);
        auto rows = db.query_batch(queries, DIM, o, 2);
        if (!rows || rows->size() != 6) {
          failures++;
          continue;
        }
        for (const auto& row : *rows) {
          if (row.size() > o.k) failures++;
          // Every result must carry the record of its own id; the bool adds 0 or 1 to failures.
          for (const auto& r : row) failures += !r.metadata || r.metadata->id != r.id;
        }
        auto hits = db.search_batch(queries, DIM, o, 0);
        if (!hits || hits->size() != 6) failures++;
        auto one = db.query_vector(VectorView(queries.data(), DIM), o);
        if (!one || one->size() > o.k) failures++;
      }
    });
  }
  for (int batch = 0; batch < 3; ++batch) {
    std::vector<float> rows = random_rows(rng, 150);
    ASSERT_OK_AND_ASSIGN(auto ids, db.add_vectors(rows, DIM, records(150), 2));
    ASSERT_EQ(ids.size(), 150u);
    // Ids are expected to be consecutive across batches: batch 0 starts at 101, batch 1 at 251 and
    // batch 2 at 401.
    EXPECT_EQ(ids.front(), 101u + 150u * batch);
    all.insert(all.end(), rows.begin(), rows.end());
  }
  // Set only after all three batches are added, so every reader round before this overlaps the
  // adds.
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures.load(), 0);

  // 100 seeded rows plus 3 batches of 150 give 550.
  ASSERT_EQ(db.size(), 550u);
  QueryOptions nearest;
  nearest.k = 1;
  nearest.ef_search = 64;
  ASSERT_OK_AND_ASSIGN(auto found, db.search_batch(all, DIM, nearest, 2));
  std::size_t self = 0;
  // Row i of all was added as id i + 1, so this counts queries whose nearest hit is the row
  // itself; the search is approximate, so up to 10 of 550 may miss.
  for (std::size_t i = 0; i < found.size(); ++i) self += !found[i].empty() && found[i][0].id == i + 1;
  EXPECT_GE(self, 540u);
  ASSERT_OK(db.close());
}

}  // namespace
}  // namespace zel
