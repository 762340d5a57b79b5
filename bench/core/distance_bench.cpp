// compute_distance per pair, for every metric at the usual embedding sizes.
// Run: build/release/bench/distance_bench
// Prints the median nanoseconds per call over repeated rounds, and the cost
// of cosine relative to the dot product at each dimension.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "zel/vector.hpp"

namespace {

constexpr int POOL = 32;       // vectors cycled through; stays in L2
constexpr int ROUNDS = 41;     // timed rounds; medians are reported
constexpr int CALLS = 20000;   // calls per metric per round

volatile float sink;

double time_calls(const std::vector<zel::Vector>& pool, zel::DistanceMetric metric) {
  float acc = 0.0f;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < CALLS; ++i) acc += zel::compute_distance(pool[i % POOL], pool[(i + 1) % POOL], metric);
  const auto stop = std::chrono::steady_clock::now();
  sink = acc;
  return std::chrono::duration<double, std::nano>(stop - start).count() / CALLS;
}

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  struct Named {
    zel::DistanceMetric metric;
    const char* name;
  };
  const Named metrics[] = {{zel::DistanceMetric::Cosine, "Cosine"},
                           {zel::DistanceMetric::L2, "L2"},
                           {zel::DistanceMetric::DotProduct, "DotProduct"},
                           {zel::DistanceMetric::L2Squared, "L2Squared"}};
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  std::printf("compute_distance, median ns/call over %d rounds of %d calls per metric; the metrics take turns\n"
              "within each round, and Cosine/Dot is the median of the per-round ratios\n"
              "(build/release/bench/distance_bench)\n",
              ROUNDS, CALLS);
  std::printf("%6s %10s %10s %10s %10s %12s\n", "dim", "Cosine", "L2", "DotProduct", "L2Squared", "Cosine/Dot");
  for (const std::uint32_t dim : {128u, 384u, 512u, 768u}) {
    std::vector<zel::Vector> pool;
    for (int i = 0; i < POOL; ++i) {
      zel::Vector v(dim);
      for (float& x : v.data) x = normal(rng);
      pool.push_back(std::move(v));
    }
    std::vector<double> ns[4], ratio;
    for (int r = 0; r < ROUNDS; ++r) {
      for (int m = 0; m < 4; ++m) ns[m].push_back(time_calls(pool, metrics[m].metric));
      ratio.push_back(ns[0].back() / ns[2].back());
    }
    std::printf("%6u %10.1f %10.1f %10.1f %10.1f %12.2f\n", dim, median(ns[0]), median(ns[1]), median(ns[2]),
                median(ns[3]), median(ratio));
  }
  return 0;
}
