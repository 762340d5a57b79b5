// Database: query records, configuration, index statistics, VectorDatabase
// and the functions that open a database.
#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "zel/database.hpp"
#include "zel/file_system.hpp"

namespace {

using zel::DatabaseConfig;
using zel::DocumentType;
using zel::IndexStats;
using zel::Metadata;
using zel::NeighborSelection;
using zel::QueryOptions;
using zel::QueryResult;
using zel::VectorDatabase;
using zovur::FloatArray;
using zovur::unwrap;

// Builds the "options" argument that the query bindings share. pybind11 converts its default
// QueryOptions() to a Python object once, when the binding is defined, and Python signatures show
// the text "QueryOptions()". The lambdas that take QueryOptions by value still get a fresh C++
// copy on each call. The conversion needs QueryOptions already registered, which bind_records
// does.
py::arg_v default_options() { return py::arg_v("options", QueryOptions(), "QueryOptions()"); }

// Registers the value types and enumerations the VectorDatabase bindings take and return. It must
// run before bind_vector_database, whose default_options() converts a QueryOptions as soon as it
// is called.
void bind_records(py::module_& m) {
  // Registered without export_values, so Python reaches these only as AssetMatch.Exact and
  // AssetMatch.Symbol, not as module-level names. Quantization, RerankFloats and DirectoryState
  // are registered the same way.
  py::enum_<zel::AssetMatch>(m, "AssetMatch", "How a query's asset filter compares with a record's asset")
      .value("Exact", zel::AssetMatch::Exact, "Byte for byte (the default)")
      .value("Symbol", zel::AssetMatch::Symbol,
             "The whole asset or its symbol (before its first '_'), ignoring case: XAUUSD finds "
             "XAUUSD_4H_2024-04-12");

  // k and ef_search are properties built from zovur's field_getter and integer_setter, each given
  // the field's qualified name. Every other field is a plain read-write attribute over the C++
  // member.
  py::class_<QueryOptions>(m, "QueryOptions", "Options of a nearest-neighbour query")
      .def(py::init<>())
      .def_property("k", zovur::field_getter(&QueryOptions::k),
                    zovur::integer_setter(&QueryOptions::k, "QueryOptions.k"), "Maximum number of results")
      .def_property("ef_search", zovur::field_getter(&QueryOptions::ef_search),
                    zovur::integer_setter(&QueryOptions::ef_search, "QueryOptions.ef_search"),
                     "HNSW search list size to install before searching (0 keeps the current one)")
      .def_readwrite("type_filter", &QueryOptions::type_filter, "Keep only this document type")
      .def_readwrite("date_filter", &QueryOptions::date_filter, "Keep only this exact date")
      .def_readwrite("date_from", &QueryOptions::date_from, "Drop dates before this one (inclusive bound)")
      .def_readwrite("date_to", &QueryOptions::date_to, "Drop dates after this one (inclusive bound)")
      .def_readwrite("asset_filter", &QueryOptions::asset_filter, "Keep only this asset (as asset_match compares)")
      .def_readwrite("asset_match", &QueryOptions::asset_match,
                     "How asset_filter compares (default: AssetMatch.Exact)")
      .def_readwrite("bias_filter", &QueryOptions::bias_filter, "Keep only this exact bias")
      .def_readwrite("include_metadata", &QueryOptions::include_metadata,
                     "Attach each result's metadata (also enables the date range and bias filters)")
      .def_readwrite("deduplicate_by_date", &QueryOptions::deduplicate_by_date,
                     "Keep only the nearest result of each date")
      .def_readwrite("complete_filters", &QueryOptions::complete_filters,
                     "Apply every filter inside the search and return min(k, matching records) results "
                     "(default: False)");

  // Every field of a result is read-only from Python. The record stays reachable only through the
  // metadata property below.
  py::class_<QueryResult>(m, "QueryResult", "One query hit")
      .def_readonly("id", &QueryResult::id, "Vector ID")
      .def_readonly("distance", &QueryResult::distance, "Index distance")
      .def_readonly("score", &QueryResult::score, "1 - distance")
      .def_property_readonly(
          "metadata",
          // The record lives inside the result: the returned object keeps
          // the result alive.
          [](py::object self) -> py::object {
            // Cast to a reference, not a copy, so the record handed out below points into this
            // very result.
            auto& result = self.cast<QueryResult&>();
            // metadata is an optional inside the result. When it is empty, because it was not
            // requested or the id was not found, Python gets None instead of an empty record.
            if (!result.metadata) return py::none();
            // reference_internal with `self` as parent adds a keep-alive. The returned record
            // object holds the QueryResult's Python object alive, so the pointer into it cannot
            // dangle, and the record is never copied.
            return py::cast(&*result.metadata, py::return_value_policy::reference_internal, self);
          },
          "The item's metadata record, or None when not requested or not found")
      .def("__repr__", [](const QueryResult& r) {
        // The buffer holds any float printed as "%.6f": the largest finite float is 39 digits,
        // plus a sign and ".000000", under 64 bytes. snprintf would truncate rather than overflow
        // in any case.
        char score[64];
        // A score of 0.25 prints as "0.250000", so id 7 gives "<QueryResult id=7 score=0.250000>".
        // The cast to double is what %f expects.
        std::snprintf(score, sizeof score, "%.6f", static_cast<double>(r.score));
        return "<QueryResult id=" + std::to_string(r.id) + " score=" + score + ">";
      });

  // export_values also puts Nearest and Diverse into the module namespace, next to
  // NeighborSelection.Nearest.
  py::enum_<NeighborSelection>(m, "NeighborSelection", "How the HNSW graph chooses a node's neighbours")
      .value("Nearest", NeighborSelection::Nearest)
      .value("Diverse", NeighborSelection::Diverse)
      .export_values();

  // Exported like NeighborSelection, so VectorsFile and IndexOnly are also module-level names.
  py::enum_<zel::StorageLayout>(m, "StorageLayout", "Where a database keeps its vectors on disk")
      .value("VectorsFile", zel::StorageLayout::VectorsFile)
      .value("IndexOnly", zel::StorageLayout::IndexOnly)
      .export_values();

  // Not exported: only Quantization.Float and Quantization.Int8 are valid spellings.
  py::enum_<zel::Quantization>(m, "Quantization", "How the index holds its vectors for searching")
      .value("Float", zel::Quantization::Float)
      .value("Int8", zel::Quantization::Int8);

  // Only meaningful together with Int8 and the IndexOnly layout, as the rerank_floats field of
  // DatabaseConfig explains.
  py::enum_<zel::RerankFloats>(m, "RerankFloats", "What an 8-bit index keeps of the floats it re-ranks with")
      .value("Float32", zel::RerankFloats::Float32, "Every float as given")
      .value("Float16", zel::RerankFloats::Float16,
             "Half precision (values within +-65504): the index file about half the size")
      .value("Omitted", zel::RerankFloats::Omitted, "None: the codes alone, searched without re-ranking");

  // The integer fields pass through zovur's integer_setter; the strings, flags, enumerations,
  // words and file_system are plain attributes. Several fields are documented as unused or as read
  // only by init, so setting them after init() changes nothing.
  py::class_<DatabaseConfig>(m, "DatabaseConfig", "Settings a VectorDatabase is built from")
      .def(py::init<>())
      .def_readwrite("path", &DatabaseConfig::path, "Database directory")
      .def_property("dimension", zovur::field_getter(&DatabaseConfig::dimension),
                    zovur::integer_setter(&DatabaseConfig::dimension, "DatabaseConfig.dimension"),
                    "Length of every stored vector")
      .def_readwrite("metric", &DatabaseConfig::metric, "Distance metric of the index")
      .def_property("hnsw_m", zovur::field_getter(&DatabaseConfig::hnsw_m),
                    zovur::integer_setter(&DatabaseConfig::hnsw_m, "DatabaseConfig.hnsw_m"), "HNSW links per node")
      .def_property("hnsw_ef_construction", zovur::field_getter(&DatabaseConfig::hnsw_ef_construction),
                    zovur::integer_setter(&DatabaseConfig::hnsw_ef_construction, "DatabaseConfig.hnsw_ef_construction"),
                     "HNSW candidate list size while inserting")
      .def_property("hnsw_ef_search", zovur::field_getter(&DatabaseConfig::hnsw_ef_search),
                    zovur::integer_setter(&DatabaseConfig::hnsw_ef_search, "DatabaseConfig.hnsw_ef_search"),
                    "HNSW candidate list size while searching")
      .def_property("max_elements", zovur::field_getter(&DatabaseConfig::max_elements),
                    zovur::integer_setter(&DatabaseConfig::max_elements, "DatabaseConfig.max_elements"),
                    "HNSW capacity")
      .def_readwrite("text_model_path", &DatabaseConfig::text_model_path, "Unused in this build")
      .def_readwrite("image_model_path", &DatabaseConfig::image_model_path, "Unused in this build")
      .def_readwrite("vocab_path", &DatabaseConfig::vocab_path, "Unused in this build")
      .def_property("num_threads", zovur::field_getter(&DatabaseConfig::num_threads),
                    zovur::integer_setter(&DatabaseConfig::num_threads, "DatabaseConfig.num_threads"), "Unused")
      .def_readwrite("memory_only", &DatabaseConfig::memory_only, "Unused")
      .def_readwrite("auto_sync", &DatabaseConfig::auto_sync, "Unused: nothing syncs on its own")
      .def_readwrite("read_only", &DatabaseConfig::read_only,
                     "Open without writing anything; every write then raises (read by init)")
      .def_readwrite("neighbor_selection", &DatabaseConfig::neighbor_selection,
                     "How later inserts choose HNSW neighbours (default: Nearest); an existing database changes it "
                     "with rebuild_index(neighbor_selection=...)")
      .def_readwrite("storage_layout", &DatabaseConfig::storage_layout,
                     "VectorsFile (default): the vectors in index.hnsw and in vectors.bin; IndexOnly: in index.hnsw "
                     "alone, about half the disk. An existing database moves with rebuild_index(storage_layout=...)")
      .def_readwrite("quantization", &DatabaseConfig::quantization,
                     "Float (default), or Int8: the graph searched on 8-bit codes, the best hits re-ranked on the "
                     "floats read from the index file's mapping. Applies to a new index; an existing database moves "
                     "with rebuild_index(quantization=...)")
      .def_readwrite("rerank_floats", &DatabaseConfig::rerank_floats,
                     "With Int8 and IndexOnly: Float32 (default), Float16 (the floats kept at half precision) or "
                     "Omitted (none kept, no re-ranking). An existing database moves with "
                     "rebuild_index(rerank_floats=...)")
      .def_readwrite("refresh_before_query", &DatabaseConfig::refresh_before_query,
                     "Read-only databases: move to the newest commit before each query_vector, query_text, "
                     "query_image, query_batch and search_batch (read by init)")
      .def_property("lock_timeout_ms", zovur::field_getter(&DatabaseConfig::lock_timeout_ms),
                    zovur::integer_setter(&DatabaseConfig::lock_timeout_ms, "DatabaseConfig.lock_timeout_ms"),
                    "Writable databases: milliseconds init waits for another writer to close (0: fail at once)")
      .def_readwrite("words", &DatabaseConfig::words,
                     "How the words of the records' texts are analysed and ranked (a BM25Config), from the first "
                     "text stored; a database holding texts keeps its own (see reanalyse_words)")
      .def_readwrite("file_system", &DatabaseConfig::file_system,
                     "What every step of a commit passes through (a FaultInjector in tests; None: the system)");

  // The text statistics words_stats() returns. All four fields are read-only copies of the C++
  // record.
  py::class_<VectorDatabase::WordsStats>(m, "WordsStats", "The texts a database keeps and the words they hold")
      .def_readonly("texts", &VectorDatabase::WordsStats::texts, "Records with a text")
      .def_readonly("indexed", &VectorDatabase::WordsStats::indexed, "Texts with a word to search by")
      .def_readonly("terms", &VectorDatabase::WordsStats::terms, "Distinct terms")
      .def_readonly("config", &VectorDatabase::WordsStats::config, "How the words are analysed and ranked");

  // Read-only statistics. memory_usage_bytes counts vector and link bytes, while index_size_bytes
  // counts link bytes only.
  py::class_<IndexStats>(m, "IndexStats", "Statistics of a database's index")
      .def_readonly("total_vectors", &IndexStats::total_vectors, "Live vectors")
      .def_readonly("dimension", &IndexStats::dimension, "Vector dimension")
      .def_readonly("memory_usage_bytes", &IndexStats::memory_usage_bytes, "Vector and link bytes")
      .def_readonly("index_size_bytes", &IndexStats::index_size_bytes, "Link bytes")
      .def_readonly("index_type", &IndexStats::index_type, "Always \"HNSW\"")
      .def("__repr__", [](const IndexStats& s) {
        // Integer division by 1048576 rounds the memory down to whole MiB. 3,000,000 bytes show as
        // "2MB", and anything under 1 MiB shows as "0MB".
        return "<IndexStats vectors=" + std::to_string(s.total_vectors) + " dim=" + std::to_string(s.dimension) +
               " memory=" + std::to_string(s.memory_usage_bytes / 1048576) + "MB>";
      });
}

// A NumPy array of `n` elements of T, filled by `value(i)`.
template <class T, class Value>
py::array_t<T> column_of(std::size_t n, Value value) {
  // A new one-dimensional array whose elements hold nothing meaningful until the loop below writes
  // every one.
  py::array_t<T> out(static_cast<py::ssize_t>(n));
  // The array was just created, so its buffer is contiguous and owned by nobody else, and writing
  // through the raw pointer is valid.
  T* data = out.mutable_data();
  // Each value(i) converts to T on assignment. For n = 0 the loop does not run and an empty array
  // is returned.
  for (std::size_t i = 0; i < n; ++i) data[i] = value(i);
  return out;
}

// Every record and vector as columns, for VectorDatabase.to_arrow: "vector"
// an (n, dimension) float32 array that takes over the library's buffer, then
// one entry per field of zel::METADATA_FIELDS under its key: NumPy arrays for
// numbers (a market value as (float32 values, bool present)), a list of str
// for text.
py::dict export_columns(const VectorDatabase& db) {
  // The snapshot goes onto the heap because its float buffer must outlive this function: ownership
  // passes to the capsule below. Until then the unique_ptr frees it if building a column throws.
  auto data = std::make_unique<VectorDatabase::RecordsAndVectors>(db.records_and_vectors());
  // A reference into the heap snapshot. It stays valid for the whole function, since the snapshot
  // is released to the capsule, not destroyed.
  const std::vector<Metadata>& records = data->records;
  // Every column has one entry per record. The vectors buffer is read below as n rows of `dim`
  // floats in the same record order.
  const std::size_t n = records.size();
  // The row width comes from the database's configuration, not from the snapshot, and becomes the
  // second axis of the "vector" array.
  const auto dim = static_cast<py::ssize_t>(db.config().dimension);
  py::dict columns;
  // One dict entry per field, in METADATA_FIELDS order. A Python dict keeps insertion order, so
  // "vector" comes after every metadata column.
  for (const zel::MetadataField& field : zel::METADATA_FIELDS) {
    // Built from data and size because the key is a string_view that need not end in a NUL.
    const py::str key(field.key.data(), field.key.size());
    // The switch has no default branch, so a kind not listed here adds no column for its field.
    switch (field.kind) {
      case zel::FieldKind::Id:
        // Record ids as a uint64 NumPy array.
        columns[key] = column_of<std::uint64_t>(n, [&](std::size_t i) { return records[i].id; });
        break;
      case zel::FieldKind::Type:
        // The document type as the enum's underlying byte value, not as a DocumentType object.
        columns[key] = column_of<std::uint8_t>(n, [&](std::size_t i) { return static_cast<std::uint8_t>(records[i].type); });
        break;
      // Text goes out as a list of Python str rather than a NumPy array. field.text is a pointer
      // to the record's member and selects the string each record contributes.
      case zel::FieldKind::Text: {
        py::list texts(n);
        for (std::size_t i = 0; i < n; ++i) texts[i] = zovur::to_str(records[i].*field.text);
        columns[key] = std::move(texts);
        break;
      }
      // A market field becomes a pair of arrays of equal length: values, with an absent value
      // written as 0.0, and a presence mask. A record without the value gives (0.0, False), so 0.0
      // alone cannot tell a real zero from a missing one; the mask must be read.
      case zel::FieldKind::Market:
        columns[key] = py::make_tuple(
            column_of<float>(n, [&](std::size_t i) { return (records[i].*field.market).value_or(0.0f); }),
            column_of<bool>(n, [&](std::size_t i) { return (records[i].*field.market).has_value(); }));
        break;
      // Time fields as int64, copied as stored.
      case zel::FieldKind::Time:
        columns[key] = column_of<std::int64_t>(n, [&](std::size_t i) { return records[i].*field.time; });
        break;
    }
  }
  // The vectors leave without a copy: the array owns the library's buffer.
  float* floats = data->vectors.data();
  // Released only after every metadata column is built, so an exception earlier still frees the
  // snapshot. The capsule's destructor deletes it once the last NumPy reference to the vector
  // array goes.
  py::capsule owner(data.release(), [](void* p) { delete static_cast<VectorDatabase::RecordsAndVectors*>(p); });
  // With `owner` as base, the array views the library's buffer instead of copying it, shaped (n,
  // dim) in row-major order. With no records it is a (0, dim) array.
  columns["vector"] = py::array_t<float>({static_cast<py::ssize_t>(n), dim}, floats, owner);
  return columns;
}

// Calls `name` of the module's Arrow helpers (python/zovur/_arrow.py), which
// import pyarrow only then.
py::object arrow_helper(const char* name) { return py::module_::import("zovur._arrow").attr(name); }

// Registers VectorDatabase itself. Each binding converts its Python arguments to C++ values while
// the GIL is held, releases it only around the library call, and builds Python objects only after
// it is back.
void bind_vector_database(py::module_& m) {
  using zovur::without_gil;
  // Every call that takes the database's lock or does real work runs with
  // the GIL released, on C++ copies of its arguments.
  py::class_<VectorDatabase>(m, "VectorDatabase", "An embedded vector database in one directory")
      .def(py::init<const DatabaseConfig&>(), "Build a database from a configuration; init() must follow")
      .def(
          "init", [](VectorDatabase& db) { unwrap(without_gil([&] { return db.init(); })); },
          "Create or load the database's files")
      .def("is_ready", &VectorDatabase::is_ready, "Whether init() has succeeded")
      .def(
          "config",
          [](VectorDatabase& db) -> DatabaseConfig& {
            // The writable reference is kept for Python callers: assigning a
            // field of the returned record changes the database's copy.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
            return db.config();
#pragma GCC diagnostic pop
          },
          py::return_value_policy::reference_internal,
          "The database's configuration (changes through it change the database's copy; ask for another "
          "index with rebuild_index(...))")
      .def(
          "add_text",
          [](VectorDatabase& db, const std::string& text, Metadata metadata) {
            // `metadata` arrives by value, already converted, so the call without the GIL reads no
            // Python object. unwrap turns the returned result into the value, or into a Python
            // exception.
            return unwrap(without_gil([&] { return db.add_text(text, metadata); }));
          },
          py::arg("text"), py::arg("metadata"), "Add a text (needs the text encoder, absent in this build)")
      .def(
          "add_text",
          [](VectorDatabase& db, const std::string& text, DocumentType type, const std::string& date) {
            // The same call as above, but with a type and a date instead of a whole record.
            return unwrap(without_gil([&] { return db.add_text(text, type, date); }));
          },
          py::arg("text"), py::arg("type"), py::arg("date"),
          "Add a text with a type and a date (needs the text encoder, absent in this build)")
      .def(
          "query_text",
          [](VectorDatabase& db, const std::string& query, QueryOptions options) {
            // `options` is a per-call C++ copy, so the search reads it without the GIL and
            // unaffected by later changes to the Python object.
            return unwrap(without_gil([&] { return db.query_text(query, options); }));
          },
          py::arg("query"), default_options(), "Query by text (needs the text encoder, absent in this build)")
      .def(
          "search",
          [](VectorDatabase& db, const std::string& query, std::uint64_t k) {
            // Every option stays at its default except k: no filters and no metadata are
            // requested.
            QueryOptions options;
            // With the default argument, k = 10.
            options.k = k;
            // Runs the same text query as query_text, so it needs the text encoder too.
            return unwrap(without_gil([&] { return db.query_text(query, options); }));
          },
          py::arg("query"), py::arg("k") = 10, "Query by text for k results (needs the text encoder)")
      .def(
          "add_image",
          [](VectorDatabase& db, const std::filesystem::path& path, Metadata metadata) {
            // The path arrives as std::filesystem::path, converted from str or a path-like object
            // before the GIL is released.
            return unwrap(without_gil([&] { return db.add_image(path, metadata); }));
          },
          py::arg("path"), py::arg("metadata"), "Add an image (needs the image encoder, absent in this build)")
      .def(
          "add_image",
          [](VectorDatabase& db, const std::filesystem::path& path) {
            // Without a record; the docstring says such an image is stored as a chart.
            return unwrap(without_gil([&] { return db.add_image(path); }));
          },
          py::arg("path"), "Add an image as a chart (needs the image encoder, absent in this build)")
      .def(
          "query_image",
          [](VectorDatabase& db, const std::filesystem::path& path, QueryOptions options) {
            // Same pattern as query_text, with an image path as the query.
            return unwrap(without_gil([&] { return db.query_image(path, options); }));
          },
          py::arg("path"), default_options(), "Query by image (needs the image encoder, absent in this build)")
      .def(
          "add_vector",
          [](VectorDatabase& db, const FloatArray& vector, Metadata metadata) {
            // The view is taken while the GIL is held and points into the NumPy buffer of
            // `vector`. pybind11 keeps that argument alive for the whole call, including the part
            // without the GIL.
            const zel::VectorView view = zovur::as_view(vector);
            // Returns the new ID, after unwrap has checked the result.
            return unwrap(without_gil([&] { return db.add_vector(view, metadata); }));
          },
          py::arg("vector"), py::arg("metadata"), "Store a vector with a copy of its metadata; returns the new ID")
      .def(
          "add_vectors",
          [](VectorDatabase& db, const FloatArray& vectors, std::optional<std::vector<Metadata>> metadatas,
             int threads, std::optional<std::vector<std::string>> texts) {
            // A pointer to the rows and their width, taken from the 2-D array before the GIL is
            // released.
            const zovur::Rows rows = zovur::as_rows(vectors);
            // None becomes an empty record list, which the docstring calls empty records. A given
            // list is moved out of the optional, not copied.
            const std::vector<Metadata> records = metadatas ? std::move(*metadatas) : std::vector<Metadata>();
            return unwrap(without_gil([&] {
              // Texts select the overload that stores them with the rows. Without texts the
              // records-only overload runs; both take the same thread count.
              return texts ? db.add_vectors(rows.data, rows.dim, records, *texts, threads)
                           : db.add_vectors(rows.data, rows.dim, records, threads);
            }));
          },
          py::arg("vectors"), py::arg("metadatas") = py::none(), py::arg("threads") = 1, py::kw_only(),
          py::arg("texts") = py::none(),
          "Store the rows of a 2-D array, each with a copy of its record (None: empty records); returns the new "
          "IDs in row order. threads: 1 (default) gives exactly what add_vector row by row gives; 0 uses every "
          "core and more than 1 builds the graph in parallel. texts: one str per row, kept with it (text() "
          "gives it back, search_words() finds it by its words). A failed batch stores nothing; rows, records "
          "and texts are committed together at the next sync()")
      .def(
          "set_texts",
          [](VectorDatabase& db, std::vector<std::uint64_t> ids, std::vector<std::string> texts) {
            // `ids` and `texts` are by-value C++ vectors, copied from the Python lists before the
            // GIL is released.
            unwrap(without_gil([&] { return db.set_texts(ids, texts); }));
          },
          py::arg("ids"), py::arg("texts"), "Give stored records texts (replacing what they had)")
      .def(
          "text",
          [](const VectorDatabase& db, std::uint64_t id) -> py::object {
            // The text comes back as an optional; it is converted to str only after the GIL is
            // reacquired.
            auto text = without_gil([&] { return db.text(id); });
            // A record without a text, or an unknown id, gives None.
            if (!text) return py::none();
            // zovur::to_str makes the Python str from the stored text.
            return zovur::to_str(*text);
          },
          py::arg("id"), "The text of a record, or None when it has none")
      .def(
          "has_text",
          [](const VectorDatabase& db, std::uint64_t id) { return without_gil([&] { return db.has_text(id); }); },
          py::arg("id"), "Whether a record has a text")
      .def(
          "search_words",
          [](const VectorDatabase& db, const std::string& query, std::uint64_t k,
             std::optional<py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>> among) {
            // forcecast has already turned any numeric array or sequence into a C-contiguous
            // uint64 array. Only its number of dimensions remains to check, and a 2-D array raises
            // ValueError.
            if (among && among->ndim() != 1) throw py::value_error("among must be a one-dimensional array of ids");
            // Left empty for None, which means no restriction.
            std::optional<std::span<const std::uint64_t>> allowed;
            // A given array always engages the restriction, even an empty one, unlike None. The
            // span points into the NumPy buffer, which lives until the call returns.
            if (among) allowed.emplace(among->data(), static_cast<std::size_t>(among->size()));
            // No unwrap here: search_words returns its hits directly, and pybind11 converts them
            // to Python objects.
            return without_gil([&] { return db.search_words(query, k, allowed); });
          },
          py::arg("query"), py::arg("k") = 10, py::arg("among") = py::none(),
          "Up to k records whose texts share words with `query`, best first (BM25Result: id, score, "
          "matched_terms), among the ids of `among` when given; [] for a query without a word to search by")
      .def(
          "term_weights",
          [](const VectorDatabase& db, const std::string& query) {
            // Also returned directly, without unwrap.
            return without_gil([&] { return db.term_weights(query); });
          },
          py::arg("query"), "The analysed terms of `query`, each with the weight (idf) search_words gives it")
      .def(
          "words_stats", [](const VectorDatabase& db) { return without_gil([&] { return db.words_stats(); }); },
          "How many texts the database keeps, how many have words, and how many distinct terms")
      .def(
          "reanalyse_words",
          [](VectorDatabase& db, const zel::hybrid::BM25Config& config) {
            // The config is copied from the Python object by the pybind11 caster before the GIL is
            // released.
            unwrap(without_gil([&] { return db.reanalyse_words(config); }));
          },
          py::arg("config"), "Analyse every text again with `config` (kept for later texts too)")
      .def(
          "set_user_file",
          [](VectorDatabase& db, const std::string& name, const py::bytes& bytes) {
            // Copies the bytes into a C++ string while the GIL is held, then moves that string
            // into the call, so the release does not read the Python bytes.
            std::string content = bytes;
            unwrap(without_gil([&] { return db.set_user_file(name, std::move(content)); }));
          },
          py::arg("name"), py::arg("bytes"),
          "Keep `bytes` as the database's file `name` (a caller's settings, say), committed with everything "
          "else at the next sync()")
      .def(
          "user_file",
          [](const VectorDatabase& db, const std::string& name) -> py::object {
            // The stored bytes come back as an optional string.
            auto bytes = without_gil([&] { return db.user_file(name); });
            // No file of that name in the commit the database holds.
            if (!bytes) return py::none();
            // py::bytes from a std::string keeps every byte, embedded NULs included.
            return py::bytes(*bytes);
          },
          py::arg("name"), "The bytes of the database's file `name` in the commit it holds, or None")
      .def(
          "query_vector",
          [](VectorDatabase& db, const FloatArray& vector, QueryOptions options) {
            // The same view-then-release pattern as add_vector.
            const zel::VectorView view = zovur::as_view(vector);
            // Returns QueryResult objects, nearest first.
            return unwrap(without_gil([&] { return db.query_vector(view, options); }));
          },
          py::arg("vector"), default_options(), "Nearest stored vectors, nearest first")
      .def(
          "search_vector",
          [](VectorDatabase& db, const FloatArray& vector, const QueryOptions& options) {
            // Borrowed from the NumPy buffer, as in query_vector.
            const zel::VectorView view = zovur::as_view(vector);
            const QueryOptions copy = options;  // another thread may change the Python object meanwhile
            // to_hit_arrays turns the hits into the pair (ids, distances) of NumPy arrays.
            return zovur::to_hit_arrays(unwrap(without_gil([&] { return db.search_vector(view, copy); })));
          },
          py::arg("vector"), default_options(),
          "The ids and distances query_vector finds, without building result objects or copying records: "
          "(ids, distances), NumPy arrays of up to options.k hits, uint64 and float32, nearest first")
      .def(
          "query_batch",
          [](VectorDatabase& db, const FloatArray& vectors, QueryOptions options, int threads) {
            // Every row of the 2-D array is a query of width rows.dim.
            const zovur::Rows rows = zovur::as_rows(vectors);
            // threads defaults to 0 in this binding, unlike add_vectors, whose default is 1.
            return unwrap(without_gil([&] { return db.query_batch(rows.data, rows.dim, options, threads); }));
          },
          py::arg("vectors"), default_options(), py::arg("threads") = 0,
          "query_vector for every row of a 2-D array, on `threads` threads (0: every core); a list of result "
          "lists in row order")
      .def(
          "search_batch",
          [](VectorDatabase& db, const FloatArray& vectors, QueryOptions options, int threads) {
            // The rows are borrowed from the NumPy buffer, as in query_batch.
            const zovur::Rows rows = zovur::as_rows(vectors);
            // Width k, but never wider than the store (a huge k must not
            // allocate rows x k); a row shorter than that is padded.
            auto [hits, live] = without_gil([&] {
              // The search and the size read share one section without the GIL, so the width is
              // based on the store as it stands right after the search.
              auto found = db.search_batch(rows.data, rows.dim, options, threads);
              // Both values come back to the GIL-holding side as one pair.
              return std::pair(std::move(found), db.size());
            });
            // The output width is min(k, live). With k = 1000 and 50 live vectors the arrays are
            // rows x 50, and a row that found fewer hits is padded by to_hit_arrays.
            return zovur::to_hit_arrays(unwrap(std::move(hits)), std::min<std::uint64_t>(options.k, live));
          },
          py::arg("vectors"), default_options(), py::arg("threads") = 0,
          "The ids and distances query_batch finds, without copying records: (ids, distances), NumPy arrays "
          "of shape (rows, min(options.k, len(db))), uint64 and float32, nearest first. A row with fewer hits "
          "is padded with id 0 (never a stored id) and distance inf")
      .def(
          "matching_ids",
          [](const VectorDatabase& db, const QueryOptions& options) {
            // The ids are computed without the GIL; only the copy into NumPy below needs it.
            std::vector<std::uint64_t> ids = without_gil([&] { return db.matching_ids(options); });
            // A new uint64 array with exactly as many elements as there are ids. It is empty when
            // no record passes the filters.
            py::array_t<std::uint64_t> out(static_cast<py::ssize_t>(ids.size()));
            // A plain element copy into the fresh contiguous buffer.
            std::copy(ids.begin(), ids.end(), out.mutable_data());
            // The ids stay in the order matching_ids gives them.
            return out;
          },
          default_options(),
          "The ids of the records that pass the filters of `options` (type, date, date range, asset, bias), "
          "ascending, as a uint64 array: what a search by other means may be limited to")
      .def(
          "distances_to",
          [](const VectorDatabase& db, const FloatArray& vector,
             const py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>& ids) {
            // The query vector is borrowed while the GIL is held.
            const zel::VectorView view = zovur::as_view(vector);
            // forcecast already made `ids` a contiguous uint64 array; only a flat array is
            // accepted.
            if (ids.ndim() != 1) throw py::value_error("ids must be a one-dimensional array of ids");
            // The span points into the NumPy buffer of `ids`, kept alive by pybind11 for the call.
            const std::span<const std::uint64_t> wanted(ids.data(), static_cast<std::size_t>(ids.size()));
            // Only this step runs without the GIL; unwrap raises on failure before any output is
            // made.
            const auto found = unwrap(without_gil([&] { return db.distances_to(view, wanted); }));
            // Aligned with `ids`: found lists the known ids in the same order.
            py::array_t<float> out(static_cast<py::ssize_t>(wanted.size()));
            // Every element of `out` is written by the loop below.
            float* d = out.mutable_data();
            // `next` walks `found` once, alongside `ids`.
            std::size_t next = 0;
            // A single pass over both lists. With ids [5, 9, 3] and found listing 5 and 3: i = 0
            // matches, next becomes 1; i = 1 compares 3 with 9 and writes inf; i = 2 matches and
            // takes the distance of 3.
            for (std::size_t i = 0; i < wanted.size(); ++i) {
              // A repeated id matches twice only if `found` lists it twice; otherwise its second
              // place reads inf.
              const bool known = next < found.size() && found[next].id == wanted[i];
              // Any id that `found` does not list at that position gets infinity.
              d[i] = known ? found[next++].distance : std::numeric_limits<float>::infinity();
            }
            // The array has one distance per input id, in input order.
            return out;
          },
          py::arg("vector"), py::arg("ids"),
          "The distance from `vector` to the stored vector of each id, as a float32 array in the order of `ids` "
          "(inf for an id that is not stored): an exact comparison with chosen records")
      .def(
          "get_vector",
          [](const VectorDatabase& db, std::uint64_t id) -> py::object {
            // The vector comes back as an optional.
            auto vector = without_gil([&] { return db.get_vector(id); });
            // An id with no stored vector gives None.
            if (!vector) return py::none();
            // to_array copies the vector into a new float32 array.
            return zovur::to_array(*vector);
          },
          py::arg("id"), "A copy of the stored vector as a float32 array, or None")
      .def(
          "get_metadata",
          [](const VectorDatabase& db, std::uint64_t id) { return without_gil([&] { return db.get_metadata(id); }); },
          py::arg("id"), "A copy of the stored record, or None")
      .def(
          "find_by_date",
          [](const VectorDatabase& db, const std::string& date) {
            // The record list is returned directly and converted by pybind11 after the GIL is
            // back.
            return without_gil([&] { return db.find_by_date(date); });
          },
          py::arg("date"), "Records with exactly this date")
      .def(
          "find_by_type",
          [](const VectorDatabase& db, DocumentType type) {
            // Same pattern as find_by_date, keyed by document type.
            return without_gil([&] { return db.find_by_type(type); });
          },
          py::arg("type"), "Records of this document type")
      .def(
          "find_by_asset",
          [](const VectorDatabase& db, const std::string& asset) {
            // Same pattern, keyed by asset.
            return without_gil([&] { return db.find_by_asset(asset); });
          },
          py::arg("asset"), "Records with exactly this asset")
      .def(
          "remove", [](VectorDatabase& db, std::uint64_t id) { unwrap(without_gil([&] { return db.remove(id); })); },
          py::arg("id"), "Remove a vector and its record")
      .def(
          "update_metadata",
          [](VectorDatabase& db, std::uint64_t id, Metadata metadata) {
            // `metadata` is a by-value copy; the record is replaced in memory now and reaches the
            // file at the next sync().
            unwrap(without_gil([&] { return db.update_metadata(id, metadata); }));
          },
          py::arg("id"), py::arg("metadata"), "Replace the record of `id`; written to the file at the next sync()")
      .def(
          "remove_by_date",
          [](VectorDatabase& db, const std::string& date) {
            // Returns the number of records removed.
            return unwrap(without_gil([&] { return db.remove_by_date(date); }));
          },
          py::arg("date"), "Remove every record with this date; returns how many were removed")
      .def(
          "__len__", [](const VectorDatabase& db) { return without_gil([&] { return db.size(); }); },
          "Number of stored vectors")
      .def(
          "size", [](const VectorDatabase& db) { return without_gil([&] { return db.size(); }); },
          "Number of stored vectors")
      .def(
          "count_by_type",
          [](const VectorDatabase& db, DocumentType type) {
            // Returns the number of records of this type.
            return without_gil([&] { return db.count_by_type(type); });
          },
          py::arg("type"), "Number of records of this type")
      .def(
          "all_dates", [](const VectorDatabase& db) { return without_gil([&] { return db.all_dates(); }); },
          "Distinct non-empty dates, ascending")
      .def(
          "stats", [](const VectorDatabase& db) { return without_gil([&] { return db.stats(); }); },
          "Statistics of the index")
      .def(
          "optimize", [](VectorDatabase& db) { without_gil([&] { db.optimize(); }); },
          "Run the index's maintenance hook")
      .def(
          "sync", [](VectorDatabase& db) { unwrap(without_gil([&] { return db.sync(); })); },
          "Write the index and metadata files and flush the vectors file")
      .def(
          "compact", [](VectorDatabase& db) { unwrap(without_gil([&] { return db.compact(); })); },
          "Move vectors into freed slots")
      .def(
          "close", [](VectorDatabase& db) { unwrap(without_gil([&] { return db.close(); })); },
          "Sync and release the database; raises on failure and then stays open")
      .def(
          "discard", [](VectorDatabase& db) { without_gil([&] { db.discard(); }); },
          "Release the database without committing: what changed since the last commit is lost, the last "
          "commit stays whole (for a writer whose commit cannot be made)")
      .def(
          "refresh", [](VectorDatabase& db) { return unwrap(without_gil([&] { return db.refresh(); })); },
          "Read-only: move to the newest commit; True when it moved, False when it held it already (always "
          "False for a writable database). Queries on other threads go on meanwhile; on failure it raises and "
          "the database keeps the commit it held")
      .def(
          "__enter__", [](py::object self) { return self; }, "Use the database in a with block")
      .def(
          "__exit__",
          [](VectorDatabase& db, const py::object&, const py::object&, const py::object&) {
            // Closes, and so syncs, whether or not the block raised. A failing close raises from
            // here, which replaces any exception from the block.
            unwrap(without_gil([&] { return db.close(); }));
            // Returning False tells Python not to suppress an exception raised inside the with
            // block.
            return false;
          },
          py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"),
          "Close the database at the end of a with block (raises if its sync fails)")
      .def(
          "rebuild_index",
          [](VectorDatabase& db, std::optional<zel::NeighborSelection> neighbor_selection,
             std::optional<zel::StorageLayout> storage_layout, std::optional<zel::Quantization> quantization,
             std::optional<zel::RerankFloats> rerank_floats) {
            // Aggregate order: neighbor_selection, storage_layout, quantization, rerank_floats.
            // Each None stays an empty optional, which the docstring says keeps config()'s
            // setting.
            const zel::RebuildOptions options{neighbor_selection, storage_layout, quantization, rerank_floats};
            // unwrap raises on failure; the docstring says the old index and settings then stay.
            unwrap(without_gil([&] { return db.rebuild_index(options); }));
          },
          py::kw_only(), py::arg("neighbor_selection") = py::none(), py::arg("storage_layout") = py::none(),
          py::arg("quantization") = py::none(), py::arg("rerank_floats") = py::none(),
          "Build a new graph from the live vectors with these settings (each omitted: config()'s), swap it "
          "in and commit it; config() then holds them. On failure the old index and settings stay")
      .def(
          "export_training_data",
          [](const VectorDatabase& db, const std::filesystem::path& output_path) {
            // The output path is converted before the GIL is released, and unwrap raises on
            // failure.
            unwrap(without_gil([&] { return db.export_training_data(output_path); }));
          },
          py::arg("output_path"), "Write every record's fields as JSON lines")
      .def("_export_columns", &export_columns, "Every record and vector as columns (see to_arrow)")
      .def(
          "to_arrow", [](py::object self) { return arrow_helper("to_arrow")(self); },
          "Every record as a pyarrow.Table: id, vector (fixed-size list of float32), then one column per "
          "metadata field (needs the \"arrow\" extra)")
      .def(
          "add_arrow", [](py::object self, py::object table) { return arrow_helper("add_arrow")(self, table); },
          py::arg("table"),
          "Add every row of a pyarrow.Table shaped as to_arrow makes it, in one batch (a row that cannot be "
          "stored stores none); returns the new IDs (its id column, if any, is not kept)")
      .def(
          "add_parquet",
          [](py::object self, py::object path) { return arrow_helper("add_parquet")(self, path); },
          py::arg("path"), "add_arrow() of a Parquet file (needs the \"arrow\" extra)");
}

}  // namespace

// The order matters: bind_records registers QueryOptions before bind_vector_database converts a
// default QueryOptions, and before the types are used in its signatures.
void bind_database(py::module_& m) {
  // Registers the enumerations and value types first.
  bind_records(m);
  // Then VectorDatabase itself, whose bindings need those types.
  bind_vector_database(m);
}

// Module-level functions that open or inspect a database directory. They can be registered only
// after VectorDatabase, since they return one.
void bind_database_functions(py::module_& m) {
  // The opened database moves into a new Python object.
  m.def(
      "create_bellwether_db",
      [](const std::filesystem::path& path) {
        // The open runs without the GIL; its result is only unwrapped once the GIL is back, so a
        // failure raises as a Python exception.
        auto opened = zovur::without_gil([&] { return zel::create_bellwether_db(path); });
        // The opened database moves into a heap object that pybind11's unique_ptr holder hands to
        // Python as its owner.
        return std::make_unique<VectorDatabase>(unwrap(std::move(opened)));
      },
      py::arg("path"), "Create a new database optimized for Bellwether");
  // Seconds from Python become milliseconds in OpenOptions; None for file_system becomes a null
  // shared_ptr.
  m.def(
      "open_database",
      [](const std::filesystem::path& path, bool read_only, bool refresh_before_query, double lock_timeout,
         std::shared_ptr<zel::FileSystem> file_system) {
        // Also false for NaN.
        if (!(lock_timeout >= 0.0 && lock_timeout <= 4294967.0))
          throw py::value_error(std::string(zel::msg::LOCK_TIMEOUT_RANGE));
        // Filled only after the range check above. Its upper bound, 4294967 s, is 4294967000 ms,
        // below the uint32 maximum of 4294967295, so the cast below cannot overflow.
        zel::OpenOptions options;
        options.read_only = read_only;
        options.refresh_before_query = refresh_before_query;
        // The product is truncated: 1.5 s gives 1500 ms, and 0.0009 s gives 0, which the config
        // describes as failing at once.
        options.lock_timeout_ms = static_cast<std::uint32_t>(lock_timeout * 1000.0);
        // The file system is moved in, so the database shares ownership with the Python object
        // that was passed.
        options.file_system = std::move(file_system);
        // The open, including any wait for the lock, runs without the GIL.
        auto opened = zovur::without_gil([&] { return zel::open_database(path, options); });
        // unwrap raises on failure, for example the locked-database errors the docstring quotes.
        return std::make_unique<VectorDatabase>(unwrap(std::move(opened)));
      },
      py::arg("path"), py::arg("read_only") = false, py::kw_only(), py::arg("refresh_before_query") = false,
      py::arg("lock_timeout") = 0.0, py::arg("file_system") = py::none(),
      "Open an existing database. read_only: take no lock and write nothing; read the last commit and keep "
      "answering from it beside a writer in any process, until refresh() (or before every query with "
      "refresh_before_query). Writable: lock_timeout is how many seconds to wait for another writer to close "
      "before raising \"Database is locked by another process\" (or \"Database is already open for writing "
      "in this process\"). file_system: what every step of a commit passes through (a FaultInjector in tests)");
  // Not exported: only DirectoryState.Free and the other qualified names exist.
  py::enum_<zel::DirectoryState>(m, "DirectoryState", "What a directory holds, as far as a database is concerned")
      .value("Free", zel::DirectoryState::Free, "No such directory, or an empty one")
      .value("Database", zel::DirectoryState::Database, "A database (it has config.json)")
      .value("Unfinished", zel::DirectoryState::Unfinished,
             "Only what creating a database leaves when cut short before its first commit")
      .value("Foreign", zel::DirectoryState::Foreign, "Anything else");
  // Unlike the database calls, this one runs with the GIL held.
  m.def(
      "directory_state", [](const std::filesystem::path& path) { return zel::directory_state(path); },
      py::arg("path"), "What `path` holds: Free, Database, Unfinished (a database may be made there) or Foreign");
  // A constant False, independent of the library.
  m.def("has_llm_support", [] { return false; }, "Check if LLM support (llama.cpp) is compiled in");
  m.def(
      "_metadata_fields",
      [] {
        // One (key, kind) tuple per field, in METADATA_FIELDS order, the same order export_columns
        // uses.
        py::list fields;
        for (const zel::MetadataField& field : zel::METADATA_FIELDS) {
          // Indexed by the FieldKind's integer value, so the names must stay in the order of its
          // enumerators: Id, Type, Text, Market, Time.
          static constexpr const char* KINDS[] = {"id", "type", "text", "market", "time"};
          fields.append(py::make_tuple(py::str(field.key.data(), field.key.size()),
                                       KINDS[static_cast<int>(field.kind)]));
        }
        // Returned as a Python list of tuples.
        return fields;
      },
      "The metadata record's fields as (key, kind) pairs; kind is id, type, text, market or time");
}
