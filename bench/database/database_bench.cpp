// Database timings on one database of N clustered vectors (default 100 000 x
// 512, built with the diverse neighbour selection): query_vector against a
// bare HnswIndex search over the same index file, filtered queries (each
// filter kind at shares of 0.1 %, 1 %, 10 % and 50 % of the records, with
// complete_filters: results returned, recall@10 against the exact filtered
// top 10, latency against the unfiltered query and against an exact scan of
// the matching records), opening, sync.
//
//   build/release/bench/database_bench <data dir> [n] [dim] [queries] [repeats] [nearest|diverse]
//
// The database is built once under <data dir> (minutes: every vector goes
// through the HNSW insertion) and reused while its "complete" marker exists.
// Times are medians over the repeats; each repeat runs every query once.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "storage/metadata_store.hpp"
#include "storage/vector_store.hpp"
#include "zel/database.hpp"
#include "zel/hnsw_index.hpp"

namespace {

using namespace zel;
namespace fs = std::filesystem;

constexpr std::uint32_t CENTRES = 100;
// Each filterable field takes value 0 for half of the records, 1 for a
// tenth, 2 for a hundredth, 3 for a thousandth, and spreads the rest, so
// every filter kind can be asked at each of these shares.
constexpr double SHARES[] = {0.5, 0.1, 0.01, 0.001};
const char* const SHARE_NAMES[] = {"50%", "10%", "1%", "0.1%"};
constexpr int SPREAD_DAYS = 389;  // the rest of the dates: 0.1 % a day

double wall_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
double thread_cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// Day `day` after 2021-01-01 (0 <= day < 730).
std::string date_of(int day) {
  static const int MONTH_DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int year = 2021, month = 0;
  while (day >= MONTH_DAYS[month]) {
    day -= MONTH_DAYS[month++];
    if (month == 12) month = 0, ++year;
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month + 1, day + 1);
  return buf;
}

// A fixed pseudo-random share in [0, 1) for field `field` of record i.
double unit(std::uint64_t i, std::uint64_t field) {
  std::uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull + field * 0xD1B54A32D192ED03ull;
  x = (x ^ (x >> 31)) * 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  return static_cast<double>(x >> 11) * 0x1p-53;
}

// 0..3 with the probabilities of SHARES, else 4.
int pick(double u) {
  double edge = 0.0;
  for (int s = 0; s < 4; ++s) {
    edge += SHARES[s];
    if (u < edge) return s;
  }
  return 4;
}

// Clustered Gaussian data: CENTRES centres, unit-variance noise around them.
class Data {
 public:
  Data(std::uint32_t dim, std::uint64_t seed) : dim_(dim), rng_(seed) {
    std::normal_distribution<float> centre(0.0f, 4.0f);
    centres_.resize(static_cast<std::size_t>(CENTRES) * dim);
    std::mt19937_64 crng(7);
    for (auto& x : centres_) x = centre(crng);
  }
  Vector next() {
    std::normal_distribution<float> noise(0.0f, 1.0f);
    const std::size_t c = rng_() % CENTRES;
    Vector v(dim_);
    for (std::uint32_t i = 0; i < dim_; ++i) v.data[i] = centres_[c * dim_ + i] + noise(rng_);
    return v;
  }

 private:
  std::uint32_t dim_;
  std::mt19937_64 rng_;
  std::vector<float> centres_;
};

Metadata record_for(std::uint64_t i) {
  Metadata md;
  const int type = pick(unit(i, 1));
  md.type = static_cast<DocumentType>(type < 4 ? type : 4 + static_cast<int>(i % 7));
  // Dates: three fixed days of 2020 at 50, 10 and 1 %, the rest spread.
  const int day = pick(unit(i, 2));
  md.date = day < 3 ? "2020-01-0" + std::to_string(day + 1)
                    : date_of(static_cast<int>(unit(i, 5) * SPREAD_DAYS));
  md.asset = "asset" + std::to_string(pick(unit(i, 3)));
  md.bias = "bias" + std::to_string(pick(unit(i, 4)));
  md.source_file = "journal_" + md.date + "_" + std::to_string(i) + ".md";
  md.gold_price = 2000.0f + static_cast<float>(i % 300);
  md.content_hash = "sha256:" + std::to_string(i * 2654435761u);
  md.created_at = md.updated_at = 1700000000000 + static_cast<std::int64_t>(i);
  return md;
}

bool build(const fs::path& dir, std::uint64_t n, std::uint32_t dim, NeighborSelection selection) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  DatabaseConfig config;
  config.path = dir;
  config.dimension = dim;
  config.max_elements = n;
  config.neighbor_selection = selection;
  VectorDatabase db(config);
  if (auto r = db.init(); !r) {
    std::fprintf(stderr, "init: %s\n", r.error().message.c_str());
    return false;
  }
  Data data(dim, 1);
  const double start = wall_now();
  for (std::uint64_t i = 0; i < n; ++i) {
    if (auto r = db.add_vector(data.next(), record_for(i)); !r) {
      std::fprintf(stderr, "add: %s\n", r.error().message.c_str());
      return false;
    }
    if ((i + 1) % 10000 == 0) std::fprintf(stderr, "  built %llu / %llu (%.0f s)\n",
                                            static_cast<unsigned long long>(i + 1),
                                            static_cast<unsigned long long>(n), wall_now() - start);
  }
  if (auto r = db.sync(); !r) return false;
  std::printf("build: %llu adds in %.1f s (one time; reused while %s exists)\n",
              static_cast<unsigned long long>(n), wall_now() - start, (dir / "complete").c_str());
  std::ofstream(dir / "complete") << n << " " << dim << "\n";
  return true;
}

std::uint64_t file_bytes(const fs::path& p) {
  std::error_code ec;
  const auto s = fs::file_size(p, ec);
  return ec ? 0 : s;
}

// Reads a file whole, as a lower bound for any loader of it.
double read_seconds(const fs::path& p) {
  std::vector<char> buf(1 << 20);
  const double start = wall_now();
  std::ifstream in(p, std::ios::binary);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
  }
  return wall_now() - start;
}

struct Timing {
  double wall_us;
  double cpu_us;
};

// Runs `one` for every query, `repeats` times; medians of per-query means.
Timing time_queries(const std::vector<Vector>& queries, int repeats, const std::function<void(const Vector&)>& one) {
  std::vector<double> walls, cpus;
  for (int r = 0; r < repeats; ++r) {
    const double w = wall_now(), c = cpu_now();
    for (const auto& q : queries) one(q);
    walls.push_back((wall_now() - w) * 1e6 / static_cast<double>(queries.size()));
    cpus.push_back((cpu_now() - c) * 1e6 / static_cast<double>(queries.size()));
  }
  return {median(walls), median(cpus)};
}

// Median over `repeats` rounds of each function's thread CPU time per query,
// the functions taking turns on every query; who goes first rotates, since
// the first to run on a query warms the caches for the others.
std::vector<double> interleaved_cpu_us(const std::vector<Vector>& queries, int repeats,
                                       const std::vector<std::function<void(const Vector&)>>& fns) {
  std::vector<std::vector<double>> rounds(fns.size());
  for (int r = 0; r < repeats; ++r) {
    std::vector<double> total(fns.size(), 0.0);
    for (std::size_t i = 0; i < queries.size(); ++i) {
      for (std::size_t j = 0; j < fns.size(); ++j) {
        const std::size_t f = (i + j + static_cast<std::size_t>(r)) % fns.size();
        const double c = thread_cpu_now();
        fns[f](queries[i]);
        total[f] += thread_cpu_now() - c;
      }
    }
    for (std::size_t f = 0; f < fns.size(); ++f) rounds[f].push_back(total[f] * 1e6 / static_cast<double>(queries.size()));
  }
  std::vector<double> out;
  for (auto& v : rounds) out.push_back(median(v));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <data dir> [n=100000] [dim=512] [queries=1000] [repeats=5]\n", argv[0]);
    return 2;
  }
  const fs::path data_dir = argv[1];
  const std::uint64_t n = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
  const auto dim = static_cast<std::uint32_t>(argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 512);
  const std::size_t nq = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1000;
  const int repeats = argc > 5 ? std::atoi(argv[5]) : 5;
  const std::string selection_name = argc > 6 ? argv[6] : "diverse";
  const NeighborSelection selection =
      selection_name == "nearest" ? NeighborSelection::Nearest : NeighborSelection::Diverse;
  const fs::path dir = data_dir / ("database_" + std::to_string(n) + "_" + std::to_string(dim) + "_" +
                                   selection_name + "_v2");

  std::printf("database bench: n=%llu dim=%u queries=%zu repeats=%d (clustered Gaussian, %u centres, Cosine, "
              "m=16, ef_construction=200, %s neighbours)\n",
              static_cast<unsigned long long>(n), dim, nq, repeats, CENTRES, selection_name.c_str());
  if (!fs::exists(dir / "complete") && !build(dir, n, dim, selection)) return 1;

  // ---- Opening: whole database, then its parts, then the raw file reads.
  std::vector<double> opens, index_loads, store_opens, metadata_loads, restores, raw_reads;
  for (int r = 0; r < 3; ++r) {
    double start = wall_now();
    { auto db = open_database(dir); if (!db) return 1; opens.push_back(wall_now() - start); }
    // The same steps one by one.
    start = wall_now();
    auto idx = HnswIndex::load((dir / "index.hnsw").string());
    if (!idx) return 1;
    index_loads.push_back(wall_now() - start);
    start = wall_now();
    VectorStore store(VectorStoreConfig{dir, dim, 10000});
    if (!store.init()) return 1;
    store_opens.push_back(wall_now() - start);
    start = wall_now();
    MetadataStore md(dir / "metadata.jsonl");
    if (!md.init()) return 1;
    metadata_loads.push_back(wall_now() - start);
    start = wall_now();
    std::vector<std::uint64_t> ids;
    for (const auto& m : md.all()) {
      if (idx->contains(m.id)) ids.push_back(m.id);
    }
    if (!store.restore_ids(ids, [&](std::uint64_t id) { return idx->get_vector(id); })) return 1;
    restores.push_back(wall_now() - start);
    raw_reads.push_back(read_seconds(dir / "index.hnsw") + read_seconds(dir / "metadata.jsonl") +
                        read_seconds(dir / "vectors.bin"));
  }
  std::printf("\nopen (page cache warm; median of 3):\n");
  std::printf("  open_database            %8.3f s\n", median(opens));
  std::printf("    HnswIndex::load        %8.3f s   index.hnsw %.0f MB\n", median(index_loads),
              static_cast<double>(file_bytes(dir / "index.hnsw")) / 1e6);
  std::printf("    VectorStore::init      %8.3f s   vectors.bin %.0f MB (mapped, not read)\n", median(store_opens),
              static_cast<double>(file_bytes(dir / "vectors.bin")) / 1e6);
  std::printf("    MetadataStore::init    %8.3f s   metadata.jsonl %.0f MB\n", median(metadata_loads),
              static_cast<double>(file_bytes(dir / "metadata.jsonl")) / 1e6);
  std::printf("    VectorStore::restore_ids %6.3f s   (re-binding slots to the indexed ids)\n", median(restores));
  std::printf("  reading the three files  %8.3f s   (plain reads, 1 MiB buffer)\n", median(raw_reads));

  auto opened = open_database(dir);
  if (!opened) return 1;
  VectorDatabase& db = *opened;
  auto bare_loaded = HnswIndex::load((dir / "index.hnsw").string());
  if (!bare_loaded) return 1;
  HnswIndex& bare = *bare_loaded;

  Data query_data(dim, 99);
  std::vector<Vector> queries;
  for (std::size_t i = 0; i < nq; ++i) queries.push_back(query_data.next());

  // ---- Unfiltered queries, k = 10. Each query runs on every searcher in
  // turn (the order rotating per round), so load drift on the shared machine
  // hits all alike; each searcher has its own copy of the graph, so none
  // runs on memory another just warmed. A second bare copy of the same file
  // is the control: two identical searches over different memory.
  auto control_loaded = HnswIndex::load((dir / "index.hnsw").string());
  if (!control_loaded) return 1;
  HnswIndex& control = *control_loaded;
  QueryOptions defaults;
  std::size_t sink = 0;
  const std::vector<std::function<void(const Vector&)>> searchers = {
      [&](const Vector& q) { sink += bare.search(q, 10).size(); },
      [&](const Vector& q) { sink += db.query_vector(q, defaults)->size(); },
      [&](const Vector& q) { sink += control.search(q, 10).size(); },
  };
  const std::size_t ns = searchers.size();
  std::vector<std::vector<double>> wall_rounds(ns), cpu_rounds(ns);
  for (int r = 0; r < repeats; ++r) {
    std::vector<double> wall(ns), cpu(ns);
    for (const auto& q : queries) {
      for (std::size_t j = 0; j < ns; ++j) {
        const std::size_t s = (j + static_cast<std::size_t>(r)) % ns;
        const double w = wall_now(), c = thread_cpu_now();
        searchers[s](q);
        cpu[s] += thread_cpu_now() - c;
        wall[s] += wall_now() - w;
      }
    }
    for (std::size_t s = 0; s < ns; ++s) {
      wall_rounds[s].push_back(wall[s] * 1e6 / static_cast<double>(nq));
      cpu_rounds[s].push_back(cpu[s] * 1e6 / static_cast<double>(nq));
    }
  }
  // The database's own cost beyond the search, timed alone on fixed hits.
  std::vector<std::vector<SearchResult>> hits;
  for (const auto& q : queries) hits.push_back(bare.search(q, 10));
  // Through the deprecated public form, which takes the shared lock itself.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const auto filters = time_queries(queries, repeats, [&, i = std::size_t{0}](const Vector&) mutable {
    sink += db.apply_filters(hits[i++ % hits.size()], defaults).size();
  });
#pragma GCC diagnostic pop
  const double base_w = median(wall_rounds[0]), base_c = median(cpu_rounds[0]);
  const char* const names[] = {"bare HnswIndex::search", "query_vector", "bare search, second copy"};
  std::printf("\nquery, k=10, ef_search=50 (per query; median of %d rounds of %zu, each query on every searcher "
              "in turn):\n", repeats, nq);
  for (std::size_t s = 0; s < ns; ++s) {
    std::printf("  %-28s %8.1f us wall %8.1f us cpu   ratio %.3f wall, %.3f cpu\n", names[s],
                median(wall_rounds[s]), median(cpu_rounds[s]), median(wall_rounds[s]) / base_w,
                median(cpu_rounds[s]) / base_c);
  }
  std::printf("  apply_filters alone (10 hits, with metadata) %.2f us cpu = %.3f of the bare search\n", filters.cpu_us,
              filters.cpu_us / base_c);

  // ---- Filtered queries with complete_filters, each kind at each share.
  // Each is timed against the unfiltered query and against an exact scan of
  // the matching records done outside the database (the metadata store's
  // lists, then the bare index's distances); its answers are checked
  // against that scan.
  MetadataStore store(dir / "metadata.jsonl");
  if (!store.init()) return 1;
  struct Filtered {
    std::string kind, share;
    QueryOptions options;
  };
  std::vector<Filtered> filtered;
  for (int s = 0; s < 4; ++s) {
    const std::string share = SHARE_NAMES[s];
    QueryOptions o;
    o.type_filter = static_cast<DocumentType>(s);
    filtered.push_back({"type", share, o});
    o = {};
    o.date_filter = s < 3 ? "2020-01-0" + std::to_string(s + 1) : date_of(100);
    filtered.push_back({"date", share, o});
    o = {};
    o.asset_filter = "asset" + std::to_string(s);
    filtered.push_back({"asset", share, o});
    o = {};
    // Spread days hold 0.1 % each; the widest range adds the 10 % and 1 % days.
    static const int RANGE_DAYS[] = {0, 99, 9, 0};
    o.date_from = s == 0 ? "2020-01-02" : date_of(200);
    o.date_to = s == 0 ? date_of(SPREAD_DAYS - 1) : date_of(200 + RANGE_DAYS[s]);
    filtered.push_back({"date range", share, o});
    o = {};
    o.bias_filter = "bias" + std::to_string(s);
    filtered.push_back({"bias", share, o});
  }
  {
    QueryOptions o;
    o.deduplicate_by_date = true;
    filtered.push_back({"one per date", "100%", o});
    o.asset_filter = "asset1";
    filtered.push_back({"one per date, asset", "10%", o});
  }
  const std::size_t nf = std::min<std::size_t>(nq, 200);
  const std::vector<Vector> fq(queries.begin(), queries.begin() + static_cast<std::ptrdiff_t>(nf));
  const int frepeats = std::max(1, std::min(repeats, 3));
  QueryOptions plain;
  plain.include_metadata = true;
  const Timing unfiltered = time_queries(fq, frepeats, [&](const Vector& q) { sink += db.query_vector(q, plain)->size(); });
  // The graph's own recall, for scale: a filter that matches everything
  // cannot do better.
  double unfiltered_recall = 0.0;
  {
    std::vector<std::uint64_t> all_ids;
    for (std::uint64_t id = 1; id <= n; ++id) all_ids.push_back(id);
    std::size_t found = 0;
    for (const auto& q : fq) {
      auto all = bare.distances_to(q, all_ids);
      std::partial_sort(all.begin(), all.begin() + 10, all.end(), [](const SearchResult& a, const SearchResult& b) {
        return a.distance < b.distance || (a.distance == b.distance && a.id < b.id);
      });
      const auto got = db.query_vector(q, plain);
      for (const auto& r : *got)
        for (std::size_t i = 0; i < 10; ++i) found += r.id == all[i].id;
    }
    unfiltered_recall = static_cast<double>(found) / (10.0 * static_cast<double>(fq.size()));
  }
  std::printf("\nfiltered queries, k=10, ef_search=50, complete_filters (per query, CPU time; %zu queries, median "
              "of %d rounds; unfiltered query_vector %.1f us, recall@10 %.3f):\n", nf, frepeats, unfiltered.cpu_us,
              unfiltered_recall);
  std::printf("  %-20s %5s %8s %9s %9s %7s %10s %10s %7s %7s  %s\n", "filter", "share", "matches", "returned",
              "(before)", "recall", "cpu us", "scan us", "/unfilt", "/scan", "target");
  for (auto& f : filtered) {
    const RecordFilter rf{f.options.type_filter, f.options.date_filter, f.options.date_from,
                          f.options.date_to,     f.options.asset_filter, f.options.bias_filter};
    const auto exact = [&](const Vector& q) {
      const RecordSelection sel = store.select(rf);
      std::vector<SearchResult> hits = bare.distances_to(q, sel.matching_ids());
      const auto nearer = [](const SearchResult& a, const SearchResult& b) {
        return a.distance < b.distance || (a.distance == b.distance && a.id < b.id);
      };
      if (f.options.deduplicate_by_date) {
        std::sort(hits.begin(), hits.end(), nearer);
        std::unordered_set<std::uint32_t> dates;
        std::erase_if(hits, [&](const SearchResult& h) { return !dates.insert(sel.date_code(h.id)).second; });
      } else {
        const std::size_t k = std::min<std::size_t>(10, hits.size());
        std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(k), hits.end(), nearer);
      }
      hits.resize(std::min<std::size_t>(10, hits.size()));
      return hits;
    };
    const std::size_t matches = store.select(rf).matching_ids().size();
    QueryOptions before = f.options;
    f.options.complete_filters = true;
    std::size_t returned = 0, returned_before = 0, found = 0, possible = 0;
    for (const auto& q : fq) {
      const auto truth = exact(q);
      const auto got = db.query_vector(q, f.options);
      returned += got->size();
      returned_before += db.query_vector(q, before)->size();
      possible += truth.size();
      for (const auto& r : *got)
        for (const auto& t : truth) found += r.id == t.id;
    }
    // The filtered query, the unfiltered one and the scan in turn for each
    // query, so that a busy moment of the machine hits all three alike.
    const auto cpu = interleaved_cpu_us(fq, frepeats,
                                        {[&](const Vector& q) { sink += db.query_vector(q, f.options)->size(); },
                                         [&](const Vector& q) { sink += db.query_vector(q, plain)->size(); },
                                         [&](const Vector& q) { sink += exact(q).size(); }});
    const Timing t{0.0, cpu[0]}, unfiltered_here{0.0, cpu[1]}, scan{0.0, cpu[2]};
    const double per = static_cast<double>(fq.size());
    const bool met = t.cpu_us <= std::max(2.0 * unfiltered_here.cpu_us, 1.2 * scan.cpu_us);
    std::printf("  %-20s %5s %8zu %9.2f %9.2f %7.3f %10.1f %10.1f %7.2f %7.2f  %s\n",
                (f.kind).c_str(), f.share.c_str(), matches, static_cast<double>(returned) / per,
                static_cast<double>(returned_before) / per,
                possible ? static_cast<double>(found) / static_cast<double>(possible) : 1.0, t.cpu_us, scan.cpu_us,
                t.cpu_us / unfiltered_here.cpu_us, t.cpu_us / scan.cpu_us, met ? "met" : "MISSED");
    std::fflush(stdout);
  }
  std::printf("  returned: mean results with complete_filters (must be min(10, matches), or the number of "
              "dates for one per date);\n  (before): without it. /unfilt and /scan: against the unfiltered query "
              "and the scan timed in turn with it.\n  target: cpu us <= max(2 x unfiltered, 1.2 x scan).\n");
  QueryOptions reset;
  reset.ef_search = 50;
  sink += db.query_vector(queries[0], reset)->size();

  // ---- Sync: the index and the vectors mapping always; the metadata file
  // only when something changed.
  std::vector<double> clean_syncs, dirty_syncs;
  for (int r = 0; r < 3; ++r) {
    double start = wall_now();
    if (!db.sync()) return 1;
    clean_syncs.push_back(wall_now() - start);
    auto md = db.get_metadata(1);
    if (!md || !db.update_metadata(1, *md)) return 1;
    start = wall_now();
    if (!db.sync()) return 1;
    dirty_syncs.push_back(wall_now() - start);
  }
  std::printf("\nsync (median of 3; includes fsync of each file and its directory):\n");
  std::printf("  index + vectors              %8.3f s\n", median(clean_syncs));
  std::printf("  index + vectors + metadata   %8.3f s\n", median(dirty_syncs));
  if (sink == 42) std::printf("\n");
  return 0;
}
