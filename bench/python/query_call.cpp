// Times VectorDatabase::query_vector called from C++, for
// bench/python_bench.py, which times the same calls made from Python.
//
//   query_call DB_DIR QUERIES_FILE
//
// Opens the database once, then reads commands from standard input so that
// the caller can alternate short blocks of C++ and Python calls: each line
// "run" makes one call per query (default QueryOptions: k = 10, metadata
// attached) and answers one line "times_us t1 t2 ... ids i1 i2 ..." (the
// time of every call, then the ids answered to the first query). QUERIES_FILE
// holds raw float32 rows of the database's dimension.
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "zel/database.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: query_call DB_DIR QUERIES_FILE\n";
    return 2;
  }
  auto db = zel::open_database(argv[1]);
  if (!db) {
    std::cerr << db.error().message << "\n";
    return 1;
  }
  const std::uint32_t dim = db->config().dimension;
  std::ifstream in(argv[2], std::ios::binary);
  std::vector<float> data;
  for (float x; in.read(reinterpret_cast<char*>(&x), sizeof x);) data.push_back(x);
  const std::size_t count = data.size() / dim;
  const zel::QueryOptions options;

  std::vector<double> times(count);
  for (std::string command; std::getline(std::cin, command) && command == "run";) {
    std::vector<std::uint64_t> first_ids;
    for (std::size_t i = 0; i < count; ++i) {
      zel::VectorView query(data.data() + i * dim, dim);
      auto start = std::chrono::steady_clock::now();
      auto results = db->query_vector(query, options);
      auto stop = std::chrono::steady_clock::now();
      if (!results) {
        std::cerr << results.error().message << "\n";
        return 1;
      }
      times[i] = std::chrono::duration<double, std::micro>(stop - start).count();
      if (i == 0)
        for (const auto& r : *results) first_ids.push_back(r.id);
    }
    std::cout << "times_us";
    for (double t : times) std::cout << ' ' << t;
    std::cout << " ids";
    for (auto id : first_ids) std::cout << ' ' << id;
    std::cout << std::endl;
  }
  return 0;
}
