// VectorDatabase::query_vector timed from C++, for bench/python_bench.py,
// which loads this file as a shared library (ctypes) and times the same
// calls made through zovur in the same process, so that both sides share
// the scheduler, the allocator and the caches.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "zel/database.hpp"

extern "C" {

// Opens the database at `path`; null when it cannot be opened.
void* query_call_open(const char* path) {
  auto db = zel::open_database(path);
  if (!db) return nullptr;
  return new zel::VectorDatabase(std::move(*db));
}

void query_call_close(void* db) { delete static_cast<zel::VectorDatabase*>(db); }

// Runs one query_vector per row of `queries` (count x dim floats) with the
// default options (k = 10, metadata attached) and stores each call's time in
// microseconds in `times`, and the ids answered to the first row in
// `first_ids` (up to 10; the rest left alone). Returns the number of those
// ids, or -1 when a query fails.
int query_call_run(void* handle, const float* queries, std::size_t count, std::uint32_t dim, double* times,
                   std::uint64_t* first_ids) {
  auto& db = *static_cast<zel::VectorDatabase*>(handle);
  const zel::QueryOptions options;
  int found = 0;
  for (std::size_t i = 0; i < count; ++i) {
    zel::VectorView query(queries + i * dim, dim);
    auto start = std::chrono::steady_clock::now();
    auto results = db.query_vector(query, options);
    auto stop = std::chrono::steady_clock::now();
    if (!results) return -1;
    times[i] = std::chrono::duration<double, std::micro>(stop - start).count();
    if (i == 0)
      for (const auto& r : *results) first_ids[found++] = r.id;
  }
  return found;
}

}  // extern "C"
