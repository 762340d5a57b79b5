// What opening and syncing a database cost: open_database on a warm page
// cache, and sync after one add (index, vectors and metadata all rewritten),
// on one database of n vectors (default 100 000 x 512).
//
//   build/release/bench/commit_bench <data dir> [n] [dim] [repeats]
//
// The database is built once under <data dir> and reused while its
// "complete" marker exists. The graph is built with a small ef_construction:
// only the size of the files matters here, not the quality of the graph. To
// compare two builds, run both on copies of one built directory, alternately.
// Times are medians over the repeats.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "zel/database.hpp"

namespace {

using namespace zel;
namespace fs = std::filesystem;

double wall_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

Vector random_vector(std::uint32_t dim, std::mt19937_64& rng) {
  std::normal_distribution<float> g(0.0f, 1.0f);
  Vector v(dim);
  for (auto& x : v.data) x = g(rng);
  return v;
}

Metadata record_for(std::uint64_t i) {
  Metadata md;
  md.type = static_cast<DocumentType>(i % 11);
  md.date = "2024-01-" + std::to_string(10 + i % 20);
  md.asset = "gold";
  md.source_file = "journal_" + std::to_string(i) + ".md";
  md.gold_price = 2000.0f + static_cast<float>(i % 300);
  md.content_hash = "sha256:" + std::to_string(i * 2654435761u);
  md.created_at = md.updated_at = 1700000000000 + static_cast<std::int64_t>(i);
  return md;
}

bool build(const fs::path& dir, std::uint64_t n, std::uint32_t dim) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  DatabaseConfig config;
  config.path = dir;
  config.dimension = dim;
  config.max_elements = n + 1000;
  config.hnsw_ef_construction = 40;
  VectorDatabase db(config);
  if (auto r = db.init(); !r) {
    std::fprintf(stderr, "init: %s\n", r.error().message.c_str());
    return false;
  }
  std::mt19937_64 rng(1);
  const double start = wall_now();
  for (std::uint64_t i = 0; i < n; ++i) {
    if (auto r = db.add_vector(random_vector(dim, rng), record_for(i)); !r) {
      std::fprintf(stderr, "add: %s\n", r.error().message.c_str());
      return false;
    }
  }
  if (auto r = db.sync(); !r) return false;
  std::printf("built %llu vectors in %.1f s\n", static_cast<unsigned long long>(n), wall_now() - start);
  std::ofstream(dir / "complete") << n << " " << dim << "\n";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <data dir> [n=100000] [dim=512] [repeats=5]\n", argv[0]);
    return 2;
  }
  const fs::path dir = argv[1];
  const std::uint64_t n = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
  const auto dim = static_cast<std::uint32_t>(argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 512);
  const int repeats = argc > 4 ? std::atoi(argv[4]) : 5;
  if (!fs::exists(dir / "complete") && !build(dir, n, dim)) return 1;

  std::mt19937_64 rng(2);
  std::vector<double> opens, syncs;
  {
    // A directory written by another build is brought to this build's form
    // by one sync before anything is timed.
    auto db = open_database(dir);
    if (!db) {
      std::fprintf(stderr, "open: %s\n", db.error().message.c_str());
      return 1;
    }
    if (!db->add_vector(random_vector(dim, rng), record_for(0)) || !db->sync()) return 1;
    for (int r = 0; r < repeats; ++r) {
      if (!db->add_vector(random_vector(dim, rng), record_for(r))) return 1;
      const double start = wall_now();
      if (auto s = db->sync(); !s) {
        std::fprintf(stderr, "sync: %s\n", s.error().message.c_str());
        return 1;
      }
      syncs.push_back(wall_now() - start);
    }
  }
  for (int r = 0; r < repeats; ++r) {
    const double start = wall_now();
    auto db = open_database(dir);
    if (!db) {
      std::fprintf(stderr, "open: %s\n", db.error().message.c_str());
      return 1;
    }
    opens.push_back(wall_now() - start);
  }
  std::printf("open_database  median %.3f s  (min %.3f, max %.3f, %d runs)\n", median(opens),
              *std::min_element(opens.begin(), opens.end()), *std::max_element(opens.begin(), opens.end()), repeats);
  std::printf("sync after add median %.3f s  (min %.3f, max %.3f, %d runs)\n", median(syncs),
              *std::min_element(syncs.begin(), syncs.end()), *std::max_element(syncs.begin(), syncs.end()), repeats);
  return 0;
}
