// Builds an HnswIndex from raw float32 files and times build, search, save
// and load. Driven by bench/hnsw_bench.py, which runs the peer on the same
// files; usable alone:
//
//   hnsw_bench <base.f32> <queries.f32> <dim> <l2|cosine> <m> <ef_construction>
//              <ef,ef,...> <k> <index file> <ids prefix> <rounds> [nearest|diverse]
//
// Prints "key value..." lines; the ids of every query at each ef go to
// "<ids prefix>.<ef>.u64" (queries x k little-endian uint64, missing hits as
// all ones).
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zel/hnsw_index.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time of this process: steadier than wall time on a shared machine.
double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// Opened at the end so tellg gives the byte size; the file is read as a flat array of native
// floats.
std::vector<float> read_floats(const char* path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const auto size = static_cast<std::size_t>(in.tellg());
  std::vector<float> data(size / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(size));
  return data;
}

// VmRSS in /proc/self/status is given in kB, hence the factor 1024; without that line, as off
// Linux, the result is 0.
long resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6) * 1024;
  return 0;
}

// Upper median for even counts: {1, 2, 3, 4} gives 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Eleven arguments are required and the neighbour selection is optional.
  if (argc != 12 && argc != 13) {
    std::fprintf(stderr,
                 "usage: %s base.f32 queries.f32 dim l2|cosine m ef_construction ef,ef,... k index_file "
                 "ids_prefix rounds [nearest|diverse]\n",
                 argv[0]);
    return 2;
  }
  const auto dim = static_cast<std::uint32_t>(std::atoi(argv[3]));
  const std::string metric = argv[4];
  const std::vector<float> base = read_floats(argv[1]);
  const std::vector<float> queries = read_floats(argv[2]);
  // Rows of dim floats; a trailing partial row is ignored.
  const std::size_t n = base.size() / dim, nq = queries.size() / dim;
  std::vector<std::size_t> efs;
  {
    std::stringstream list(argv[7]);
    // The ef list "10,50,100" becomes {10, 50, 100}.
    for (std::string item; std::getline(list, item, ',');) efs.push_back(std::stoul(item));
  }
  const std::size_t k = std::stoul(argv[8]);
  const std::string index_file = argv[9], ids_prefix = argv[10];
  const int rounds = std::atoi(argv[11]);

  zel::HnswConfig config;
  config.dimension = dim;
  config.max_elements = n;
  config.m = std::stoull(argv[5]);
  config.ef_construction = std::stoull(argv[6]);
  config.metric = metric == "l2" ? zel::DistanceMetric::L2 : zel::DistanceMetric::Cosine;
  // Anything but "diverse" keeps the config's default selection.
  if (argc == 13 && std::string(argv[12]) == "diverse") config.neighbor_selection = zel::NeighborSelection::Diverse;

  // RSS is read before and after the build, so rss_bytes approximates the memory the index added.
  const long rss_before = resident_bytes();
  const double cpu_start = cpu_seconds();
  auto start = Clock::now();
  zel::HnswIndex index(config);
  for (std::size_t i = 0; i < n; ++i) {
    if (auto r = index.add(i, zel::VectorView(base.data() + i * dim, dim)); !r) {
      std::fprintf(stderr, "add failed: %s\n", r.error().message.c_str());
      return 1;
    }
  }
  std::printf("build_s %.3f\n", seconds_since(start));
  std::printf("build_cpu_s %.3f\n", cpu_seconds() - cpu_start);
  std::printf("rss_bytes %ld\n", resident_bytes() - rss_before);

  for (const std::size_t ef : efs) {
    index.set_ef_search(ef);
    // Every slot starts as all ones, so a query returning fewer than k hits leaves that marker in
    // its unfilled slots.
    std::vector<std::uint64_t> ids(nq * k, ~std::uint64_t{0});
    std::vector<double> qps, qps_cpu;
    for (int round = 0; round < rounds; ++round) {
      const double cpu = cpu_seconds();
      start = Clock::now();
      for (std::size_t q = 0; q < nq; ++q) {
        const auto hits = index.search(zel::VectorView(queries.data() + q * dim, dim), k);
        // Each round overwrites the same slots, so the file holds the last round's ids.
        for (std::size_t j = 0; j < hits.size(); ++j) ids[q * k + j] = hits[j].id;
      }
      // Throughput per round is queries divided by the round's seconds; the median is taken over
      // rounds.
      qps.push_back(static_cast<double>(nq) / seconds_since(start));
      qps_cpu.push_back(static_cast<double>(nq) / (cpu_seconds() - cpu));
    }
    std::printf("qps %zu %.1f\n", ef, median(qps));
    std::printf("qps_cpu %zu %.1f\n", ef, median(qps_cpu));
    std::ofstream out(ids_prefix + "." + std::to_string(ef) + ".u64", std::ios::binary);
    // The raw in-memory bytes are written, which is little-endian on little-endian hosts.
    out.write(reinterpret_cast<const char*>(ids.data()), static_cast<std::streamsize>(ids.size() * 8));
  }

  std::vector<double> save_s, load_s;
  // Saves and loads alternate; each load reads the file just saved and must report the same size,
  // else the run exits with 1.
  for (int round = 0; round < rounds; ++round) {
    start = Clock::now();
    if (auto r = index.save(index_file); !r) {
      std::fprintf(stderr, "save failed: %s\n", r.error().message.c_str());
      return 1;
    }
    save_s.push_back(seconds_since(start));
    start = Clock::now();
    auto loaded = zel::HnswIndex::load(index_file);
    load_s.push_back(seconds_since(start));
    if (!loaded || loaded->size() != index.size()) {
      std::fprintf(stderr, "load failed\n");
      return 1;
    }
  }
  std::printf("save_s %.3f\n", median(save_s));
  std::printf("load_s %.3f\n", median(load_s));
  return 0;
}
