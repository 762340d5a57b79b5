// Index: the exact flat index. (The HNSW graph is reached through the
// database.)
#include <algorithm>
#include <filesystem>
#include <utility>

#include "bindings.hpp"
#include "zel/flat_index.hpp"

// Registers FlatIndex on the module. Each method that calls into the index does so inside
// without_gil, with Python objects converted before that call and built after it.
void bind_index(py::module_& m) {
  using zel::FlatIndex;
  using zovur::unwrap;
  using zovur::without_gil;

  // The arg_v text is what the signature shows for the Cosine default. dimension is a uint32, so a
  // Python integer outside that range fails argument conversion.
  py::class_<FlatIndex>(m, "FlatIndex", "Exact nearest-neighbour index: every query compared with every vector")
      .def(py::init<std::uint32_t, zel::DistanceMetric>(), py::arg("dimension"),
           py::arg_v("metric", zel::DistanceMetric::Cosine, "DistanceMetric.Cosine"), "An empty index")
      .def(
          "add",
          [](FlatIndex& index, std::uint64_t id, const zovur::FloatArray& vector) {
            // The array becomes a view before the without_gil call, so only a plain view crosses
            // into the lambda.
            const zel::VectorView view = zovur::as_view(vector);
            // The add result passes through unwrap and is then dropped, so Python receives None on
            // success.
            unwrap(without_gil([&] { return index.add(id, view); }));
          },
          py::arg("id"), py::arg("vector"), "Store a copy of `vector` under `id`")
      .def(
          "search",
          [](const FlatIndex& index, const zovur::FloatArray& query, std::size_t k) {
            // The checked search: a wrong length or a NaN query that answered
            // no hits would pass unnoticed from Python.
            const zel::VectorView view = zovur::as_view(query);
            // unwrap runs outside the lambda. The hits are then turned into (id, distance) tuples
            // in the order search_checked returned them.
            const auto hits = unwrap(without_gil([&] { return index.search_checked(view, k); }));
            py::list out;
            for (const auto& hit : hits) {
              out.append(py::make_tuple(hit.id, hit.distance));
            }
            return out;
          },
          py::arg("query"), py::arg("k") = 10, "The k nearest entries as (id, distance) pairs, nearest first")
      .def(
          "search_batch",
          [](const FlatIndex& index, const zovur::FloatArray& queries, std::size_t k, int threads) {
            // as_rows yields the flat row data and the row length, which search_batch takes as
            // separate arguments.
            const zovur::Rows rows = zovur::as_rows(queries);
            // The index only grows, so every row holds at least min(k, size
            // before the search) hits: no row is padded.
            auto [hits, width] = without_gil([&] {
              // The size is read in the same lambda as the search, so width matches the index the
              // search saw. For example, k=10 on 3 stored vectors gives width 3, and k=0 gives 0.
              const std::size_t before = std::min(k, index.size());
              return std::pair(index.search_batch(rows.data, rows.dim, k, threads), before);
            });
            // unwrap runs only after the lambda returns. to_hit_arrays uses width as the column
            // count of both the id and the distance array.
            return zovur::to_hit_arrays(unwrap(std::move(hits)), width);
          },
          py::arg("queries"), py::arg("k") = 10, py::arg("threads") = 0,
          "search for every row of a 2-D array on `threads` threads (0: every core, 1: this one): (ids, "
          "distances), NumPy arrays of shape (rows, min(k, len(index))), uint64 and float32, nearest first")
      .def(
          "contains",
          [](const FlatIndex& index, std::uint64_t id) { return without_gil([&] { return index.contains(id); }); },
          py::arg("id"), "Whether `id` is stored")
      .def(
          "get_vector",
          [](const FlatIndex& index, std::uint64_t id) -> py::object {
            // A missing id yields an empty result, which maps to None instead of raising.
            auto vector = without_gil([&] { return index.get_vector(id); });
            if (!vector) return py::none();
            return zovur::to_array(*vector);
          },
          py::arg("id"), "A copy of the stored vector as a float32 array, or None")
      .def(
          "save",
          [](const FlatIndex& index, const std::filesystem::path& path, bool checksum) {
            // Only checksum is set in SaveOptions, so every other option keeps its default. The
            // path reaches save as a std::string.
            unwrap(without_gil([&] { return index.save(path.string(), zel::SaveOptions{.checksum = checksum}); }));
          },
          py::arg("path"), py::arg("checksum") = false,
          "Write the index to one file, replacing it atomically; with checksum=True the file ends in a checksum "
          "that load verifies (a format older releases cannot read)")
      .def_static(
          "load",
          [](const std::filesystem::path& path) {
            // Being static, load is called on the class and returns a new index. Its result goes
            // through unwrap outside the lambda.
            return unwrap(without_gil([&] { return FlatIndex::load(path.string()); }));
          },
          py::arg("path"), "An index read from a file written by save")
      .def_property_readonly("dimension", &FlatIndex::dimension, "Length of every stored vector")
      .def_property_readonly("metric", &FlatIndex::metric, "Distance metric")
      .def(
          "__len__", [](const FlatIndex& index) { return without_gil([&] { return index.size(); }); },
          "Number of stored vectors");
}
