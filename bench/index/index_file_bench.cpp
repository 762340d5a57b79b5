// Times what the input and file checks cost: HNSW inserts and searches (each
// vector and query is checked for non-finite values), and saving and loading
// the HNSW and flat index files, plain and (where this build has it) with a
// checksum. Builds from older sources too, for a before/after in one run:
//
//   index_file_bench <scratch dir> [n=20000] [dim=512] [rounds=5]
//   index_file_bench --load <index.hnsw> [rounds=50]   (loads only)
//
// Prints "key seconds" lines, medians over the rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "zel/flat_index.hpp"
#include "zel/hnsw_index.hpp"
#if __has_include("zel/save_options.hpp")
// Defined only when the header exists, so the checksum timings compile only in builds that have
// SaveOptions.
#define HAS_SAVE_OPTIONS 1
#endif

namespace {

using Clock = std::chrono::steady_clock;

// The call through std::function is inside the timed span.
double seconds(const std::function<void()>& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Upper median of `rounds` runs; rounds must be at least 1.
double median_of(int rounds, const std::function<void()>& f) {
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) t.push_back(seconds(f));
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// Any failure ends the process with status 1, so a timing is printed only when every call it
// covered succeeded.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s failed\n", what);
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <scratch dir> [n=20000] [dim=512] [rounds=5]\n", argv[0]);
    return 2;
  }
  // Load-only mode needs just a saved index, such as the plain file that a full run leaves behind.
  if (std::string(argv[1]) == "--load" && argc > 2) {
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 50;
    std::printf("hnsw_load_s %.4f\n",
                median_of(rounds, [&] { check(zel::HnswIndex::load(argv[2]).has_value(), "load"); }));
    return 0;
  }
  const std::filesystem::path dir = argv[1];
  const std::size_t n = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20000;
  const auto dim = static_cast<std::uint32_t>(argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 512);
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 5;
  std::filesystem::create_directories(dir);

  // Fixed seed, so every run uses the same standard normal vectors.
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  std::vector<zel::Vector> vectors(n, zel::Vector(dim));
  for (auto& v : vectors)
    for (float& x : v.data) x = normal(rng);

  zel::HnswConfig config;
  config.dimension = dim;
  config.max_elements = n;
  config.ef_construction = 100;
  zel::HnswIndex hnsw(config);
  // The build is timed once, not as a median; ids start at 1.
  std::printf("hnsw_add_s %.3f\n", seconds([&] {
                for (std::size_t i = 0; i < n; ++i) check(hnsw.add(i + 1, vectors[i]).has_value(), "add");
              }));
  std::printf("hnsw_search_1000_s %.4f\n", median_of(rounds, [&] {
                for (std::size_t q = 0; q < 1000; ++q) {
                  // Query q uses stored vector (q * 7919) % n, which spreads the 1000 queries over
                  // the set: with n = 20000, query 3 uses vector 23757 % 20000 = 3757.
                  check(!hnsw.search(vectors[(q * 7919) % n], 10).empty(), "search");
                }
              }));
  const std::string hnsw_file = (dir / "index.hnsw").string();
  // Every round overwrites the same file.
  std::printf("hnsw_save_s %.3f\n", median_of(rounds, [&] { check(hnsw.save(hnsw_file).has_value(), "save"); }));
  std::printf("hnsw_load_s %.3f\n",
              median_of(rounds, [&] { check(zel::HnswIndex::load(hnsw_file).has_value(), "load"); }));

  zel::FlatIndex flat(dim, zel::DistanceMetric::Cosine);
  for (std::size_t i = 0; i < n; ++i) check(flat.add(i + 1, vectors[i]).has_value(), "flat add");
  std::printf("flat_search_100_s %.4f\n", median_of(rounds, [&] {
                // Only the first 100 vectors serve as flat queries.
                for (std::size_t q = 0; q < 100; ++q) check(!flat.search(vectors[q], 10).empty(), "flat search");
              }));
  const std::string flat_file = (dir / "index.flat").string();
  std::printf("flat_save_s %.3f\n", median_of(rounds, [&] { check(flat.save(flat_file).has_value(), "flat save"); }));
  std::printf("flat_load_s %.3f\n",
              median_of(rounds, [&] { check(zel::FlatIndex::load(flat_file).has_value(), "flat load"); }));

#ifdef HAS_SAVE_OPTIONS
  // The load rounds that follow each of these saves read the file saved with a checksum.
  const zel::SaveOptions checked{.checksum = true};
  std::printf("hnsw_save_checksum_s %.3f\n",
              median_of(rounds, [&] { check(hnsw.save(hnsw_file, checked).has_value(), "save"); }));
  std::printf("hnsw_load_checksum_s %.3f\n",
              median_of(rounds, [&] { check(zel::HnswIndex::load(hnsw_file).has_value(), "load"); }));
  std::printf("flat_save_checksum_s %.3f\n",
              median_of(rounds, [&] { check(flat.save(flat_file, checked).has_value(), "flat save"); }));
  std::printf("flat_load_checksum_s %.3f\n",
              median_of(rounds, [&] { check(zel::FlatIndex::load(flat_file).has_value(), "flat load"); }));
#endif
  (void)hnsw.save(hnsw_file);  // left plain for --load
  // The flat file is removed and the HNSW file kept for --load.
  std::filesystem::remove(flat_file);
  return 0;
}
