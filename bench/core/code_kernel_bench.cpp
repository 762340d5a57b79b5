// The integer kernel of quantized search against the float kernel it stands
// in for, four rows per call as the index calls them: rows from a pool that
// stays in cache, and rows drawn at random from 64 MB of floats (16 MB of
// codes), where a graph search spends its time.
// Run: build/release/bench/code_kernel_bench
// Prints median nanoseconds per row over repeated rounds, the two kernels
// taking turns within each round, and their ratio.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "core/code_kernels.hpp"
#include "core/kernels.hpp"

namespace {

constexpr int ROUNDS = 21;
constexpr int CALLS = 20000;  // calls of ROWS rows per kernel per round
constexpr std::size_t LARGE_BYTES = std::size_t{64} << 20;

volatile double sink;

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

template <class F>
double ns_per_row(F&& call) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < CALLS; ++i) call(i);
  const auto stop = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(stop - start).count() / (CALLS * zel::kernels::ROWS);
}

}  // namespace

int main() {
  std::printf("median ns per row over %d rounds (build/release/bench/code_kernel_bench)\n", ROUNDS);
  std::printf("%6s %8s %12s %12s %10s\n", "dim", "rows", "float dot", "int8 codes", "float/int8");
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> code(0, 255), weight(-zel::kernels::CODE_WEIGHT_LIMIT, zel::kernels::CODE_WEIGHT_LIMIT);
  std::normal_distribution<float> normal;
  for (const std::uint32_t dim : {384u, 768u}) {
    for (const bool large : {false, true}) {
      const std::size_t count = large ? LARGE_BYTES / (4 * dim) : 64;
      std::vector<float> floats(count * dim);
      std::vector<std::uint8_t> codes(count * dim);
      for (float& x : floats) x = normal(rng);
      for (auto& c : codes) c = static_cast<std::uint8_t>(code(rng));
      std::vector<float> q(dim);
      for (float& x : q) x = normal(rng);
      std::vector<std::int16_t> w(dim);
      for (auto& x : w) x = static_cast<std::int16_t>(weight(rng));
      std::vector<std::uint32_t> order(CALLS * zel::kernels::ROWS);
      std::uniform_int_distribution<std::uint32_t> pick(0, static_cast<std::uint32_t>(count - 1));
      for (auto& o : order) o = pick(rng);

      std::vector<double> f_ns, c_ns, ratio;
      for (int r = 0; r < ROUNDS; ++r) {
        double acc = 0;
        f_ns.push_back(ns_per_row([&](int i) {
          const float* rows[zel::kernels::ROWS];
          for (int k = 0; k < zel::kernels::ROWS; ++k) rows[k] = floats.data() + std::size_t{order[i * 4 + k]} * dim;
          float out[zel::kernels::ROWS];
          zel::kernels::dot_rows(q.data(), rows, dim, out);
          acc += out[0];
        }));
        c_ns.push_back(ns_per_row([&](int i) {
          const std::uint8_t* rows[zel::kernels::ROWS];
          for (int k = 0; k < zel::kernels::ROWS; ++k) rows[k] = codes.data() + std::size_t{order[i * 4 + k]} * dim;
          std::int64_t out[zel::kernels::ROWS];
          zel::kernels::dot_codes_rows(w.data(), rows, dim, out);
          acc += static_cast<double>(out[0]);
        }));
        ratio.push_back(f_ns.back() / c_ns.back());
        sink = acc;
      }
      std::printf("%6u %8s %12.1f %12.1f %10.2f\n", dim, large ? "random" : "cached", median(f_ns), median(c_ns),
                  median(ratio));
    }
  }
  return 0;
}
