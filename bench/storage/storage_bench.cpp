// Vector store and metadata store timings, driven by bench/storage_bench.py
// (which times Python's json on the same metadata file in the same run).
// Usage:
//   storage_bench vectors <dir> <n> <dim>      adds n vectors (from 10000 slots,
//       so the file doubles on the way), then random gets; also the same bytes
//       memcpy'd into one pre-sized mapping as the floor.
//   storage_bench metadata-write <file> <n>    writes n realistic records
//   storage_bench metadata <file> <repeats>    load and sync timings
//   storage_bench compact <dir> <live> <free>   compact() of a store holding
//       `live` vectors after `free` random removals (median of 5 runs)
// Prints "key value" lines.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "storage/metadata_store.hpp"
#include "storage/mmap_file.hpp"
#include "storage/vector_store.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// CPU time of this process: steadier than wall time on a shared machine.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int bench_vectors(const std::filesystem::path& dir, std::uint64_t n, std::uint32_t dim) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // A pool of distinct vectors cycled through, so generation is not timed.
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<zel::Vector> pool(1024, zel::Vector(dim));
  for (auto& v : pool)
    for (auto& x : v.data) x = u(rng);

  // Reference: the same copies into one mapping of the final size (page
  // faults included, as for the store), timed before and after the store so
  // neither side alone pays for what the machine was doing.
  const std::uint64_t slot = std::uint64_t{4} * dim;
  auto plain_copies = [&]() -> double {
    zel::MemoryMappedFile raw;
    if (!raw.open_write(dir / "raw.bin", n * slot + 64)) return 0;
    const auto t = Clock::now();
    for (std::uint64_t id = 1; id <= n; ++id)
      std::memcpy(raw.data() + 64 + (id - 1) * slot, pool[id % pool.size()].data.data(), slot);
    const double per_s = static_cast<double>(n) / seconds_since(t);
    raw.close();
    std::filesystem::remove(dir / "raw.bin");
    return per_s;
  };
  const double reference_before = plain_copies();

  zel::VectorStore store({dir, dim, 10000});
  if (!store.init()) return 1;
  auto start = Clock::now();
  for (std::uint64_t id = 1; id <= n; ++id) {
    if (!store.add(id, pool[id % pool.size()])) {
      std::fprintf(stderr, "add failed at %llu\n", static_cast<unsigned long long>(id));
      return 1;
    }
  }
  const double add_s = seconds_since(start);
  std::printf("add_per_s %.0f\n", static_cast<double>(n) / add_s);
  std::printf("capacity %llu\n", static_cast<unsigned long long>(store.capacity()));

  // get: random ids, 20 rounds of 100000 look-ups, median ns per get.
  std::vector<double> rounds;
  float sink = 0;
  std::uniform_int_distribution<std::uint64_t> pick(1, n);
  std::vector<std::uint64_t> ids(100000);
  for (int r = 0; r < 20; ++r) {
    for (auto& id : ids) id = pick(rng);
    start = Clock::now();
    for (const auto id : ids) sink += (*store.get(id))[0];
    rounds.push_back(seconds_since(start) * 1e9 / static_cast<double>(ids.size()));
  }
  std::printf("get_ns %.1f\n", median(rounds));

  start = Clock::now();
  if (!store.sync()) return 1;
  std::printf("sync_s %.3f\n", seconds_since(start));
  store = zel::VectorStore({dir, dim, 10000});
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::printf("raw_copy_per_s %.0f\n", (reference_before + plain_copies()) / 2);

  std::filesystem::remove_all(dir);
  return sink == 12345.0f ? 3 : 0;
}

int bench_metadata_write(const std::filesystem::path& file, std::uint64_t n) {
  std::filesystem::remove(file);
  zel::MetadataStore store(file);
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> price(1500, 2500);
  static const char* assets[] = {"GOLD", "SILVER", "DXY", "SPX"};
  static const char* biases[] = {"bullish", "bearish", "neutral"};
  for (std::uint64_t id = 1; id <= n; ++id) {
    zel::Metadata md;
    md.id = id;
    md.type = static_cast<zel::DocumentType>(id % 11);
    const int day = static_cast<int>(id % 3650);
    char date[16];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", 2015 + day / 365, 1 + day / 31 % 12, 1 + day % 28);
    md.date = date;
    md.source_file = std::string("/archive/journals/") + date + " journal.md";
    md.asset = assets[id % 4];
    md.bias = biases[id % 3];
    md.gold_price = price(rng);
    md.silver_price = price(rng) / 80;
    md.gsr = *md.gold_price / *md.silver_price;
    if (id % 2) md.dxy = 104.25f;
    if (id % 3) md.vix = 13.7f;
    md.content_hash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    md.created_at = 1700000000000 + static_cast<std::int64_t>(id);
    md.updated_at = md.created_at;
    if (!store.update(md)) return 1;
  }
  return store.sync() ? 0 : 1;
}

int bench_metadata(const std::filesystem::path& file, int repeats) {
  std::vector<double> loads, load_cpus, syncs;
  std::size_t count = 0;
  for (int r = 0; r < repeats; ++r) {
    zel::MetadataStore store(file);
    auto start = Clock::now();
    const double cpu_start = cpu_seconds();
    if (!store.init()) return 1;
    load_cpus.push_back(cpu_seconds() - cpu_start);
    loads.push_back(seconds_since(start));
    count = store.size();
    auto md = *store.get(1);
    md.bias = "changed" + std::to_string(r);
    if (!store.update(md)) return 1;
    start = Clock::now();
    if (!store.sync()) return 1;
    syncs.push_back(seconds_since(start));
  }
  std::printf("records %zu\n", count);
  std::printf("load_s %.3f\n", median(loads));
  std::printf("load_cpu_s %.3f\n", median(load_cpus));
  std::printf("sync_s %.3f\n", median(syncs));
  return 0;
}

int bench_compact(const std::filesystem::path& dir, std::uint64_t live, std::uint64_t free) {
  constexpr std::uint32_t DIM = 64;
  const zel::Vector v(std::vector<float>(DIM, 0.5f));
  std::vector<double> times;
  for (int r = 0; r < 5; ++r) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    zel::VectorStore store({dir, DIM, live + free});
    if (!store.init()) return 1;
    const std::uint64_t n = live + free;
    for (std::uint64_t id = 1; id <= n; ++id)
      if (!store.add(id, v)) return 1;
    // Random ids, so the freed slots spread over the whole file.
    std::mt19937_64 rng(7);
    std::vector<std::uint64_t> ids(n);
    for (std::uint64_t i = 0; i < n; ++i) ids[i] = i + 1;
    std::shuffle(ids.begin(), ids.end(), rng);
    for (std::uint64_t i = 0; i < free; ++i)
      if (!store.remove(ids[i])) return 1;
    const auto start = Clock::now();
    if (!store.compact()) return 1;
    times.push_back(seconds_since(start));
  }
  std::filesystem::remove_all(dir);
  std::printf("live %llu free %llu compact_s %.4f\n", static_cast<unsigned long long>(live),
              static_cast<unsigned long long>(free), median(times));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "vectors" && argc == 5)
    return bench_vectors(argv[2], std::strtoull(argv[3], nullptr, 10),
                         static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10)));
  if (mode == "metadata-write" && argc == 4) return bench_metadata_write(argv[2], std::strtoull(argv[3], nullptr, 10));
  if (mode == "metadata" && argc == 4) return bench_metadata(argv[2], std::atoi(argv[3]));
  if (mode == "compact" && argc == 5)
    return bench_compact(argv[2], std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10));
  std::fprintf(stderr,
               "usage: %s vectors <dir> <n> <dim> | metadata-write <file> <n> | metadata <file> <repeats> | "
               "compact <dir> <live> <free>\n",
               argv[0]);
  return 2;
}
