// BM25 and fusion timings, driven by bench/bm25_bench.py on the same corpus
// that it hands to the peer libraries.
//
//   bm25_bench index  CORPUS QUERIES REPEATS   timings as one JSON object
//   bm25_bench scores CORPUS QUERIES           every score of every query
//   bm25_bench combine REPEATS                 fusion of two 1 000-result lists
//
// CORPUS holds one document per line (document id = line number from 0);
// QUERIES one query per line.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "zel/bm25_engine.hpp"
#include "zel/hybrid_search.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using zel::hybrid::BM25Engine;

// std::getline splits at '\n' only, so a trailing '\r' stays on each line; an unreadable file ends
// the process with status 2, and an empty file gives no lines.
std::vector<std::string> read_lines(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << path << "\n";
    std::exit(2);
  }
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  return lines;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time of the whole process, summed over its threads.
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// An even count averages the middle two values, so {1, 2, 3, 4} gives 2.5; the vector must not be
// empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Document ids are line indices from 0, as the corpus format requires; one refused document ends
// the process with status 1.
BM25Engine build(const std::vector<std::string>& docs) {
  BM25Engine engine;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    if (!engine.add_document(i, docs[i])) {
      std::cerr << "document " << i << " refused\n";
      std::exit(1);
    }
  }
  return engine;
}

int run_index(const char* corpus, const char* queries_path, int repeats) {
  const auto docs = read_lines(corpus);
  const auto queries = read_lines(queries_path);
  std::vector<double> build_s, build_cpu_s;
  BM25Engine engine;
  // Each repeat builds a full index from scratch, and the index built last is the one queried
  // below.
  for (int r = 0; r < repeats; ++r) {
    engine = BM25Engine();  // the previous index is freed outside the timing
    const auto start = Clock::now();
    const double cpu = cpu_seconds();
    engine = build(docs);
    build_cpu_s.push_back(cpu_seconds() - cpu);
    build_s.push_back(seconds_since(start));
  }
  // Every query once per round; per-query medians over the rounds, then the
  // median over the queries.
  std::vector<std::vector<double>> per_query(queries.size()), per_query_cpu(queries.size());
  // The hit total goes into the JSON, so the searches have an effect that is used.
  std::size_t sink = 0;
  // The query rounds are fixed at five, whatever REPEATS is.
  for (int r = 0; r < 5; ++r) {
    for (std::size_t q = 0; q < queries.size(); ++q) {
      const auto start = Clock::now();
      const double cpu = cpu_seconds();
      const auto hits = engine.search(queries[q], 10, 0.0f);
      per_query_cpu[q].push_back(cpu_seconds() - cpu);
      per_query[q].push_back(seconds_since(start));
      // A failed search adds nothing to the total.
      sink += hits ? hits->size() : 0;
    }
  }
  std::vector<double> query_s, query_cpu_s;
  for (auto& v : per_query) query_s.push_back(median(v));
  for (auto& v : per_query_cpu) query_cpu_s.push_back(median(v));
  // One JSON object on one line; build times and per-query times are medians, term_count is cast
  // to match %llu.
  std::printf(
      "{\"documents\": %zu, \"terms\": %llu, \"avgdl\": %.6f, \"build_s\": %.6f, "
      "\"build_cpu_s\": %.6f, \"query_s\": %.9f, \"query_cpu_s\": %.9f, \"hits\": %zu}\n",
      docs.size(), static_cast<unsigned long long>(engine.term_count()),
      static_cast<double>(engine.average_document_length()), median(build_s), median(build_cpu_s),
      median(query_s), median(query_cpu_s), sink);
  return 0;
}

int run_scores(const char* corpus, const char* queries_path) {
  const auto docs = read_lines(corpus);
  const auto queries = read_lines(queries_path);
  const BM25Engine engine = build(docs);
  for (std::size_t q = 0; q < queries.size(); ++q) {
    // Asks for as many results as there are documents, so no scoring document is cut off; queries
    // whose search fails print nothing.
    const auto hits = engine.search(queries[q], docs.size(), 0.0f);
    if (!hits) continue;
    for (const auto& h : *hits) {
      // Each line is query index, document id and score; %.9g gives enough digits to recover the
      // float exactly.
      std::printf("%zu %llu %.9g\n", q, static_cast<unsigned long long>(h.id), h.score);
    }
  }
  return 0;
}

// Both lists come from seed 1, with ids drawn from 0 to 1499, so they partly overlap and may
// repeat ids; vector scores fall with rank from 1.0 to 0.001, lexical scores from 20.0 to 10.01.
int run_combine(int repeats) {
  std::mt19937_64 rng(1);
  std::vector<zel::QueryResult> vec(1000);
  std::vector<zel::hybrid::BM25Result> lex(1000);
  for (std::size_t i = 0; i < 1000; ++i) {
    vec[i].id = rng() % 1500;
    vec[i].score = 1.0f - static_cast<float>(i) / 1000.0f;
    vec[i].distance = 1.0f - vec[i].score;
    zel::Metadata m;
    m.id = vec[i].id;
    m.date = "2026-01-15";
    m.source_file = "journals/2026-01-15.md";
    vec[i].metadata = m;
    lex[i].id = rng() % 1500;
    lex[i].score = 20.0f - static_cast<float>(i) / 100.0f;
    lex[i].matched_terms = {"gold", "rally"};
  }
  std::printf("{");
  const char* names[] = {"WeightedSum", "RRF", "CombSUM", "CombMNZ", "Borda"};
  for (int m = 0; m < 5; ++m) {
    zel::hybrid::HybridSearchConfig config;
    // names[m] labels the method got by casting m, so the names array has to follow the enum's
    // order.
    config.fusion = static_cast<zel::hybrid::FusionMethod>(m);
    const zel::hybrid::HybridSearchEngine engine(config);
    std::vector<double> us;
    std::size_t sink = 0;
    for (int r = 0; r < repeats; ++r) {
      const auto start = Clock::now();
      const auto out = engine.combine(vec, lex, 10);
      us.push_back(seconds_since(start) * 1e6);
      sink += out->size();
    }
    // Keys are comma-separated; each value is the median microseconds of one combine call.
    std::printf("%s\"%s\": %.3f", m ? ", " : "", names[m], median(us));
    // Prints a space into the JSON only when every call came back empty, which keeps the results
    // in use.
    if (sink == 0) std::printf(" ");
  }
  std::printf("}\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // Each mode needs its exact argument count, otherwise usage is printed with status 2; atoi turns
  // non-numeric REPEATS into 0.
  if (mode == "index" && argc == 5) return run_index(argv[2], argv[3], std::atoi(argv[4]));
  if (mode == "scores" && argc == 4) return run_scores(argv[2], argv[3]);
  if (mode == "combine" && argc == 3) return run_combine(std::atoi(argv[2]));
  std::cerr << "usage: bm25_bench index CORPUS QUERIES REPEATS | scores CORPUS QUERIES | "
               "combine REPEATS\n";
  return 2;
}
