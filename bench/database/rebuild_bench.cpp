// rebuild_index after removing half of a database, against a fresh build of
// the survivors: time, and recall@10 against exact neighbours before and
// after.
//
//   build/release/bench/rebuild_bench <work dir> [n=100000] [dim=128] [queries=500]
//
// The database (clustered Gaussian data, Cosine, m=16, ef_construction=200,
// diverse neighbours) is built in <work dir>/rebuild_db, replacing what is
// there. The graph-only times are medians of three interleaved runs;
// rebuild_index runs once.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "zel/database.hpp"
#include "zel/hnsw_index.hpp"

namespace {

using namespace zel;
namespace fs = std::filesystem;

// Pairs a steady-clock wall reading with the process's CPU time, so each measurement reports both;
// CPU time counts every thread of the process, so it can exceed wall time when work runs in
// parallel.
struct Clock {
  double wall, cpu;
  static Clock now() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return {std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(),
            static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9};
  }
  // Field-wise difference: a start taken with now() and a later now().since(start) gives the
  // elapsed seconds of each kind.
  Clock since(const Clock& start) const { return {wall - start.wall, cpu - start.cpu}; }
};

// The 100 centres come from their own generator with seed 7, so data and queries built with
// different seeds share the same clusters; each vector picks a centre by rng() % 100 and adds unit
// Gaussian noise to every coordinate of a centre whose coordinates have standard deviation 4.
std::vector<Vector> clustered(std::size_t n, std::uint32_t dim, std::uint64_t seed) {
  std::mt19937_64 rng(seed), crng(7);
  std::normal_distribution<float> normal;
  // Flat 100 x dim array: centre c occupies entries c*dim through c*dim+dim-1.
  std::vector<float> centres(100 * std::size_t{dim});
  for (auto& x : centres) x = 4.0f * normal(crng);
  std::vector<Vector> out;
  for (std::size_t i = 0; i < n; ++i) {
    Vector v(dim);
    const std::size_t c = rng() % 100;
    for (std::uint32_t d = 0; d < dim; ++d) v.data[d] = centres[c * dim + d] + normal(rng);
    out.push_back(std::move(v));
  }
  return out;
}

// Wall and CPU medians are taken independently, so the result may pair times from different runs;
// with three runs each is the middle value. Needs at least one entry.
Clock median(std::vector<Clock> v) {
  std::sort(v.begin(), v.end(), [](const Clock& a, const Clock& b) { return a.wall < b.wall; });
  Clock out = v[v.size() / 2];
  std::sort(v.begin(), v.end(), [](const Clock& a, const Clock& b) { return a.cpu < b.cpu; });
  out.cpu = v[v.size() / 2].cpu;
  return out;
}

// Mean share of each query's exact ten nearest (over `live`) found by `search`.
template <class Search>
double recall_at_10(const std::vector<Vector>& queries, const std::vector<Vector>& data,
                    const std::vector<std::uint64_t>& live, Search search) {
  std::size_t found = 0;
  for (const auto& q : queries) {
    std::vector<std::pair<float, std::uint64_t>> all;
    // Ground truth by brute force over the live ids only; ids start at 1, so id k's vector is
    // data[k-1].
    for (const std::uint64_t id : live) all.emplace_back(compute_distance(q, data[id - 1], DistanceMetric::Cosine), id);
    // Only the ten smallest distances are ordered, so live must hold at least ten ids.
    std::partial_sort(all.begin(), all.begin() + 10, all.end());
    std::set<std::uint64_t> truth;
    for (int i = 0; i < 10; ++i) truth.insert(all[static_cast<std::size_t>(i)].second);
    for (const std::uint64_t id : search(q)) found += truth.count(id);
  }
  // For example 500 queries with 4,800 true neighbours found give 4800 / 5000 = 0.96.
  return static_cast<double>(found) / (10.0 * static_cast<double>(queries.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <work dir> [n=100000] [dim=128] [queries=500]\n", argv[0]);
    return 2;
  }
  // The database sits in its own subdirectory, so the removals before and after the run leave the
  // rest of the work dir alone.
  const fs::path dir = fs::path(argv[1]) / "rebuild_db";
  const std::size_t n = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
  const auto dim = static_cast<std::uint32_t>(argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 128);
  const std::size_t nq = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 500;
  std::printf("rebuild bench: n=%zu dim=%u queries=%zu (clustered, Cosine, m=16, ef_construction=200, diverse)\n", n,
              dim, nq);

  const auto data = clustered(n, dim, 1);
  const auto queries = clustered(nq, dim, 2);
  std::error_code ec;
  // Clears any earlier run; the error_code form keeps a missing directory from throwing.
  fs::remove_all(dir, ec);
  DatabaseConfig config;
  config.path = dir;
  config.dimension = dim;
  config.max_elements = n;
  config.neighbor_selection = NeighborSelection::Diverse;
  VectorDatabase db(config);
  if (!db.init()) return 1;
  // The recall checks index data by id - 1, which matches only if these inserts are numbered 1, 2,
  // 3 and so on in order.
  for (const auto& v : data)
    if (!db.add_vector(v, Metadata{})) return 1;
  std::vector<std::uint64_t> live;
  // Odd ids are removed and even ids kept, so with n = 100000 live holds the 50,000 ids 2, 4, ...,
  // 100000.
  for (std::uint64_t id = 1; id <= n; ++id) {
    if (id % 2 == 0) {
      live.push_back(id);
    } else if (!db.remove(id)) {
      return 1;
    }
  }
  // The copy below is loaded from the index file on disk, so the database is synced first.
  if (!db.sync()) return 1;
  // A failed query yields no ids, which lowers recall instead of stopping the run.
  const auto query_db = [&](const Vector& q) {
    std::vector<std::uint64_t> ids;
    const auto results = db.query_vector(q);
    if (results) {
      for (const auto& r : *results) ids.push_back(r.id);
    }
    return ids;
  };
  // Recall while the removed entries are still in the graph.
  const double before = recall_at_10(queries, data, live, query_db);

  // The graph alone: rebuilt() of a copy, against the survivors inserted
  // afresh in id order with the same settings, in turns.
  auto copy = HnswIndex::load((dir / "index.hnsw").string());
  if (!copy) return 1;
  std::vector<Clock> graphs, freshes;
  std::unique_ptr<HnswIndex> fresh;
  // Rebuild and fresh build alternate within each round, so changes in machine load touch both
  // series alike; every round rebuilds from the same unchanged copy.
  for (int round = 0; round < 3; ++round) {
    Clock start = Clock::now();
    auto rebuilt = copy->rebuilt(NeighborSelection::Diverse);
    graphs.push_back(Clock::now().since(start));
    if (!rebuilt) return 1;
    start = Clock::now();
    // The last round's fresh index survives the loop and is the one searched for fresh_recall.
    fresh = std::make_unique<HnswIndex>(hnsw_config_for(config));
    for (const std::uint64_t id : live)
      if (!fresh->add(id, data[id - 1])) return 1;
    freshes.push_back(Clock::now().since(start));
  }
  const Clock graph = median(graphs), fresh_time = median(freshes);

  Clock start = Clock::now();
  // Runs once, after the graph-only timings, and is the only step that changes the database's own
  // index.
  if (!db.rebuild_index()) return 1;
  const Clock whole = Clock::now().since(start);
  // Same queries and ground truth as before; only the index has changed.
  const double after = recall_at_10(queries, data, live, query_db);
  const double fresh_recall = recall_at_10(queries, data, live, [&](const Vector& q) {
    std::vector<std::uint64_t> ids;
    for (const auto& r : fresh->search(q, 10)) ids.push_back(r.id);
    return ids;
  });

  std::printf("  %zu live of %zu after removing every odd id\n", live.size(), n);
  std::printf("  recall@10 (ef_search 50): before rebuild %.4f, after %.4f, fresh build of the survivors %.4f\n",
              before, after, fresh_recall);
  std::printf("  %-36s %8.2f s wall %8.2f s cpu\n", "fresh build of the survivors", fresh_time.wall, fresh_time.cpu);
  // A ratio below 1 means faster than inserting the survivors afresh.
  std::printf("  %-36s %8.2f s wall %8.2f s cpu   ratio %.3f wall, %.3f cpu\n", "HnswIndex::rebuilt", graph.wall,
              graph.cpu, graph.wall / fresh_time.wall, graph.cpu / fresh_time.cpu);
  std::printf("  %-36s %8.2f s wall %8.2f s cpu   ratio %.3f wall, %.3f cpu\n", "rebuild_index (with its sync)",
              whole.wall, whole.cpu, whole.wall / fresh_time.wall, whole.cpu / fresh_time.cpu);
  fs::remove_all(dir, ec);
  return 0;
}
