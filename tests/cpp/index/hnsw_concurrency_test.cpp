#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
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

}  // namespace
}  // namespace zel
