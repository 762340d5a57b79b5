// Stores three vectors, queries them and checks the nearest, through the
// public headers and libzel only. Exits 0 on success.
#include <cstdio>
#include <filesystem>
#include <string>

#include "zel/database.hpp"
#include "zel/version.hpp"

int main(int argc, char** argv) {
  // The database directory may be given as the first argument; it is wiped before the run and
  // again after a clean exit, so each run starts from an empty store.
  const std::filesystem::path dir = argc > 1 ? argv[1] : "zel_consumer_db";
  std::filesystem::remove_all(dir);
  zel::DatabaseConfig config;
  config.path = dir;
  config.dimension = 4;
  zel::VectorDatabase db(config);
  if (auto r = db.init(); !r) {
    std::fprintf(stderr, "init: %s\n", r.error().message.c_str());
    return 1;
  }
  const float rows[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
  for (const auto& row : rows) {
    zel::Metadata md;
    md.date = "2024-06-03";
    if (auto r = db.add_vector(zel::VectorView(row, 4), md); !r) {
      std::fprintf(stderr, "add: %s\n", r.error().message.c_str());
      return 1;
    }
  }
  const float query[4] = {0.1f, 0.9f, 0.0f, 0.0f};
  const auto hits = db.query_vector(zel::VectorView(query, 4));
  // Fails on a query error, on no hits, or on a nearest hit other than id 2, which the test takes
  // to be the second row, {0, 1, 0, 0}: the query points mostly along that axis.
  if (!hits || hits->empty() || hits->front().id != 2) {
    std::fprintf(stderr, "query: wrong answer\n");
    return 1;
  }
  std::printf("zel %s: nearest id %llu\n", zel::VERSION, static_cast<unsigned long long>(hits->front().id));
  // Close is checked too, so a failure to flush on close also exits with 1.
  if (auto r = db.close(); !r) {
    std::fprintf(stderr, "close: %s\n", r.error().message.c_str());
    return 1;
  }
  std::filesystem::remove_all(dir);
  return 0;
}
