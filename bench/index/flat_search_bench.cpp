// FlatIndex::search timed per query, on a flat index file and a query file
// written by bench/flat_bench.py (which runs FAISS on the same data).
// Usage: flat_search_bench <index.flat> <queries.f32> <k> <ids-out>
// Prints "load_s <seconds>", "median_ms <milliseconds per query>" and
// "times_ms" followed by every query's time, and writes the k result ids of
// each query, one line per query, to <ids-out>.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "zel/flat_index.hpp"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <index.flat> <queries.f32> <k> <ids-out>\n", argv[0]);
    return 2;
  }
  using Clock = std::chrono::steady_clock;
  const auto load_start = Clock::now();
  auto loaded = zel::FlatIndex::load(argv[1]);
  if (!loaded) {
    std::fprintf(stderr, "load failed: %s\n", loaded.error().message.c_str());
    return 1;
  }
  const double load_s = std::chrono::duration<double>(Clock::now() - load_start).count();
  const zel::FlatIndex& index = *loaded;
  const std::size_t k = std::strtoull(argv[3], nullptr, 10);
  const std::uint32_t dim = index.dimension();

  std::ifstream qin(argv[2], std::ios::binary);
  std::vector<float> queries;
  for (float x; qin.read(reinterpret_cast<char*>(&x), sizeof x);) queries.push_back(x);
  const std::size_t nq = dim == 0 ? 0 : queries.size() / dim;
  if (nq == 0) {
    std::fprintf(stderr, "no queries\n");
    return 1;
  }

  (void)index.search(zel::VectorView(queries.data(), dim), k);  // warm-up
  std::vector<double> ms;
  std::vector<std::vector<zel::SearchResult>> results;
  for (std::size_t q = 0; q < nq; ++q) {
    const auto start = Clock::now();
    results.push_back(index.search(zel::VectorView(queries.data() + q * dim, dim), k));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::vector<double> sorted = ms;
  std::nth_element(sorted.begin(), sorted.begin() + nq / 2, sorted.end());
  std::printf("load_s %.3f\nmedian_ms %.4f\ntimes_ms", load_s, sorted[nq / 2]);
  for (const double t : ms) std::printf(" %.4f", t);
  std::printf("\n");

  std::ofstream out(argv[4]);
  for (const auto& r : results) {
    for (std::size_t i = 0; i < r.size(); ++i) out << (i ? " " : "") << r[i].id;
    out << "\n";
  }
  return 0;
}
