// A flat index shared by a thread that adds and threads that search, batch
// search, look up and save. Run under ThreadSanitizer by `./dev test`.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "test_util.hpp"
#include "zel/flat_index.hpp"

namespace zel {
namespace {

constexpr std::uint32_t DIM = 8;

// Returns n rows packed back to back (n*DIM floats), each drawn from [-1, 1).
std::vector<float> random_rows(std::mt19937_64& rng, std::size_t n) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> rows(n * DIM);
  for (auto& x : rows) x = u(rng);
  return rows;
}

TEST(FlatConcurrencyTest, SearchesWhileOneThreadAdds) {
  testing::TempDir tmp;
  FlatIndex index(DIM, DistanceMetric::L2);
  std::mt19937_64 rng(1);
  const std::vector<float> stored = random_rows(rng, 400);
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};

  // The only writer adds ids 0 to 399 in order, each viewing a row of stored, and counts refused
  // adds.
  std::thread writer([&] {
    for (std::uint64_t id = 0; id < 400; ++id) {
      if (!index.add(id, VectorView(stored.data() + id * DIM, DIM))) failures++;
    }
    done = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&, t] {
      std::mt19937_64 local(10 + t);
      // Readers keep going until the writer is done and at least ten rounds have run, so they
      // overlap the adds and still check some complete states.
      for (int round = 0; !done || round < 10; ++round) {
        const std::vector<float> queries = random_rows(local, 4);
        auto rows = index.search_batch(queries, DIM, 5, 2);
        if (!rows || rows->size() != 4) {
          failures++;
          continue;
        }
        for (const auto& row : *rows) {
          // Each batch row must be sorted by ascending distance even while the index grows.
          for (std::size_t i = 1; i < row.size(); ++i) failures += row[i - 1].distance > row[i].distance;
        }
        const auto hits = index.search(VectorView(queries.data(), DIM), 3);
        if (hits.size() > 3) failures++;
        // The id may not be added yet, so a missing vector is allowed, but a found one must have
        // DIM floats.
        if (auto v = index.get_vector(local() % 400); v && v->dim != DIM) failures++;
        // Every 20th round saves to a file per reader, so the two readers never write the same
        // path.
        if (round % 20 == 0 && !index.save((tmp / ("flat-" + std::to_string(t))).string())) failures++;
      }
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(index.size(), 400u);
  ASSERT_OK_AND_ASSIGN(auto rows, index.search_batch(stored, DIM, 1, 2));
  // Each stored row's nearest neighbour must be its own id, so no add was lost or stored under
  // another id.
  for (std::uint64_t id = 0; id < 400; ++id) EXPECT_EQ(rows[id].at(0).id, id);
}

}  // namespace
}  // namespace zel
