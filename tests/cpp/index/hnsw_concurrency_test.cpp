#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "test_util.hpp"
#include "zel/hnsw_index.hpp"

namespace zel {
namespace {

using testing::uniform_vector;

// Several searching threads and one writer that adds and removes (the entry
// point included) while they run; ThreadSanitizer checks the locking.
TEST(HnswConcurrencyTest, SearchesRunWhileOneThreadWrites) {
  constexpr std::uint32_t DIM = 16;
  HnswConfig config;
  config.dimension = DIM;
  config.max_elements = 5000;
  config.ef_construction = 40;
  config.metric = DistanceMetric::Cosine;
  HnswIndex index(config);
  std::mt19937_64 rng(1);
  for (std::uint64_t id = 1; id <= 200; ++id) ASSERT_OK(index.add(id, uniform_vector(rng, DIM)));

  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> searches{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      std::mt19937_64 local(100 + t);
      while (!done.load()) {
        const Vector q = uniform_vector(local, DIM);
        const auto hits = (t == 0) ? index.search_filtered(q, 5, [](std::uint64_t id) { return id % 2 == 0; })
                                   : index.search(q, 5);
        for (const auto& h : hits) EXPECT_LE(h.distance, 2.0f);
        (void)index.contains(7);
        (void)index.get_vector(7);
        (void)index.size();
        (void)index.stats();
        index.set_ef_search(20 + static_cast<std::size_t>(local() % 40));
        searches.fetch_add(1);
      }
    });
  }

  std::uint64_t next = 201;
  for (int step = 0; step < 600; ++step) {
    ASSERT_OK(index.add(next++, uniform_vector(rng, DIM)));
    if (step % 3 == 0) {
      // Oldest live ids first, which removes the entry point now and then.
      const std::uint64_t victim = 1 + static_cast<std::uint64_t>(step) / 3;
      ASSERT_OK(index.remove(victim));
    }
  }
  done.store(true);
  for (auto& r : readers) r.join();
  EXPECT_GT(searches.load(), 0u);
  EXPECT_EQ(index.size(), 200u + 600u - 200u);
  EXPECT_FALSE(index.search(uniform_vector(rng, DIM), 5).empty());
}

// Parallel batch inserts while other threads search, look up, save and ask
// for statistics, and a writer waits its turn; ThreadSanitizer checks the
// per-node locks. Quantized too: its searches read codes that the batches
// write (and rewrite while the range is being fitted).
TEST(HnswConcurrencyTest, ParallelInsertWhileSearching) {
  constexpr std::uint32_t DIM = 16;
  for (const auto& [selection, quantization] :
       {std::pair{NeighborSelection::Nearest, Quantization::Float}, std::pair{NeighborSelection::Diverse, Quantization::Float},
        std::pair{NeighborSelection::Diverse, Quantization::Int8}}) {
    SCOPED_TRACE(static_cast<int>(quantization));
    HnswConfig config;
    config.quantization = quantization;
    config.dimension = DIM;
    config.max_elements = 5000;
    config.ef_construction = 40;
    config.metric = DistanceMetric::L2;
    config.neighbor_selection = selection;
    HnswIndex index(config);
    std::mt19937_64 rng(2);

    std::atomic<bool> done{false};
    std::vector<std::thread> others;
    for (int t = 0; t < 2; ++t) {
      others.emplace_back([&, t] {
        std::mt19937_64 local(200 + t);
        while (!done.load()) {
          const Vector q = uniform_vector(local, DIM);
          if (t == 0) {
            (void)index.search(q, 5);
            (void)index.stats();
          } else {
            (void)index.search_matching(q, 10, [](std::uint64_t id) { return id % 3 == 0; });
            (void)index.contains(local() % 1500);
          }
        }
      });
    }
    others.emplace_back([&] {
      // A single add waits for a running batch, then goes in.
      std::mt19937_64 local(300);
      for (std::uint64_t id = 100000; id < 100020 && !done.load(); ++id) ASSERT_OK(index.add(id, uniform_vector(local, DIM)));
    });

    std::uint64_t next = 1;
    for (int batch = 0; batch < 3; ++batch) {
      std::vector<std::uint64_t> ids;
      std::vector<float> rows;
      for (int i = 0; i < 400; ++i) {
        ids.push_back(next++);
        const Vector v = uniform_vector(rng, DIM);
        rows.insert(rows.end(), v.data.begin(), v.data.end());
      }
      ASSERT_OK(index.add_rows(ids, rows, 3));
    }
    others.back().join();
    others.pop_back();
    done.store(true);
    for (auto& t : others) t.join();
    EXPECT_EQ(index.size(), 1200u + 20u);
    for (std::uint64_t id = 1; id <= 1200; id += 101) {
      const auto v = index.get_vector(id);
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(index.search(*v, 1).at(0).id, id);
    }
  }
}

}  // namespace
}  // namespace zel
