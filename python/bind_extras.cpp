// Additions for Python users of the archive, registered after the core
// surface: document identity and parsing, chunking, keywords, query
// rewriting, the projection matrix, the flat index, and members the core
// classes lack (VectorDatabase.update_metadata, BM25Engine.load, the
// bookkeeping fields of Metadata).
//
// Text arguments take str (passed as UTF-8) or bytes (passed unchanged, so
// files in other encodings parse); pybind11's string casters accept both.
// Text that comes back goes through zovur::to_str: bytes that are not valid
// UTF-8 come back as U+FFFD instead of raising.
#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "zel/bm25_engine.hpp"
#include "zel/chunker.hpp"
#include "zel/database.hpp"
#include "zel/document.hpp"
#include "zel/flat_index.hpp"
#include "zel/keyword_extractor.hpp"
#include "zel/markdown.hpp"
#include "zel/metadata.hpp"
#include "zel/query_rewriter.hpp"
#include "zel/projection.hpp"

namespace {

using zovur::to_str;
using zovur::to_str_list;
using zovur::unwrap;
using zovur::without_gil;

// A read-write str attribute whose getter never raises on invalid UTF-8.
template <class C>
void text_attribute(py::class_<C>& cls, const char* name, std::string C::*field, const char* doc) {
  // One helper serves every std::string field of any bound class, because the member pointer is
  // captured by value in both lambdas. The getter passes the bytes through to_str, so invalid
  // UTF-8 reads back as U+FFFD instead of raising. The setter takes std::string, so Python may
  // assign either str (stored as UTF-8) or bytes (stored unchanged).
  cls.def_property(
      name, [field](const C& self) { return to_str(self.*field); },
      [field](C& self, std::string value) { self.*field = std::move(value); }, doc);
}

// This is the list form of text_attribute. The getter builds its Python list from the vector
// through to_str_list, so appending to that list leaves the field untouched; only assigning a
// whole new list writes it, and the new list replaces the old one entirely.
template <class C>
void text_list_attribute(py::class_<C>& cls, const char* name, std::vector<std::string> C::*field,
                         const char* doc) {
  cls.def_property(
      name, [field](const C& self) { return to_str_list(self.*field); },
      [field](C& self, std::vector<std::string> value) { self.*field = std::move(value); }, doc);
}

// An empty optional becomes None and any present text becomes str. Absent therefore stays distinct
// from an empty string: no match gives None, while a match of "" gives ''.
py::object optional_str(const std::optional<std::string>& text) {
  if (!text) return py::none();
  return to_str(*text);
}

// Registers the document types, then the module-level parsing and hashing functions that produce
// or read them.
void bind_documents(py::module_& m) {
  using zel::MarketData;
  using zel::ParsedDocument;

  // The numeric fields are optionals exposed directly, so an absent figure reads as None and
  // assigning None clears it. Only bias goes through a property, so its text passes through
  // optional_str.
  py::class_<MarketData> market(m, "MarketData", "Market figures read from the head of a document");
  market.def(py::init<>())
      .def_readwrite("gold_price", &MarketData::gold_price, "Gold price, or None")
      .def_readwrite("silver_price", &MarketData::silver_price, "Silver price, or None")
      .def_readwrite("dxy", &MarketData::dxy, "Dollar index, or None")
      .def_readwrite("vix", &MarketData::vix, "Volatility index, or None")
      .def_readwrite("yield_10y", &MarketData::yield_10y, "Ten-year yield in percent, or None")
      .def_readwrite("gsr", &MarketData::gsr, "Gold/silver ratio, or None")
      .def_property(
          "bias", [](const MarketData& d) { return optional_str(d.bias); },
          [](MarketData& d, std::optional<std::string> bias) { d.bias = std::move(bias); },
          "\"BULLISH\", \"BEARISH\", \"NEUTRAL\" or None");

  // Every text field below is registered through text_attribute or text_list_attribute, so reading
  // never raises on undecodable bytes.
  py::class_<ParsedDocument> doc(m, "ParsedDocument",
                                 "A Markdown journal or report, parsed. Text attributes come back as str with "
                                 "bytes that are not valid UTF-8 replaced by U+FFFD.");
  // The default constructor lets Python build an empty document to pass to chunk_document without
  // parsing.
  doc.def(py::init<>());
  // A document with no "# " heading has an empty title, not None, because the field is a plain
  // std::string.
  text_attribute(doc, "title", &ParsedDocument::title, "Text of the first \"# \" heading; empty if none");
  text_attribute(doc, "date", &ParsedDocument::date, "ISO date from the file name; empty if none");
  // Exposed directly rather than through text_attribute because it is not a string; __repr__
  // renders it with zel::to_string.
  doc.def_readwrite("type", &ParsedDocument::type, "Kind of document");
  text_attribute(doc, "bias", &ParsedDocument::bias, "Market bias word; empty if absent");
  // When bytes in another encoding were parsed, reading content back replaces their invalid
  // sequences with U+FFFD, so the original bytes cannot be recovered through this attribute.
  text_attribute(doc, "content", &ParsedDocument::content, "The whole input text");
  text_attribute(doc, "summary", &ParsedDocument::summary, "The Summary or Executive Summary section, trimmed");
  // These mirror the MarketData figures; each is None when its pattern did not match.
  doc.def_readwrite("gold_price", &ParsedDocument::gold_price, "Gold price, or None")
      .def_readwrite("silver_price", &ParsedDocument::silver_price, "Silver price, or None")
      .def_readwrite("gsr", &ParsedDocument::gsr, "Gold/silver ratio, or None")
      .def_readwrite("dxy", &ParsedDocument::dxy, "Dollar index, or None")
      .def_readwrite("vix", &ParsedDocument::vix, "Volatility index, or None")
      .def_readwrite("yield_10y", &ParsedDocument::yield_10y, "Ten-year yield in percent, or None");
  // Each element keeps its own heading line, so joining the list does not need the headings put
  // back.
  text_list_attribute(doc, "sections", &ParsedDocument::sections,
                      "The \"##\" sections in document order, each with its heading line");
  // The order is document order, not sorted, so duplicates stay as they appear.
  text_list_attribute(doc, "images", &ParsedDocument::images, "Targets of linked PNG images, in document order");
  // This is read-only: tables has no setter, and the list is rebuilt on every access, so changing
  // it in Python changes nothing.
  doc.def_property_readonly(
         "tables",
         [](const ParsedDocument& d) {
           // This is the outer list, with one (headers, rows) tuple per table.
           py::list out;
           for (const auto& table : d.tables) {
             // Each row is decoded separately, so one bad cell does not stop the table from being
             // returned.
             py::list rows;
             for (const auto& row : table.rows) rows.append(to_str_list(row));
             // Headers come first in the pair, so callers unpack it as `headers, rows = t`.
             out.append(py::make_tuple(to_str_list(table.headers), rows));
           }
           return out;
         },
         "Tables as (headers, rows) pairs; the parser leaves this empty")
      .def("__repr__", [](const ParsedDocument& d) {
        // {!r} quotes and escapes the title, while the date is wrapped in literal quotes. Output
        // looks like <ParsedDocument type=... date='' title='X' sections=3 images=0> when the name
        // held no date.
        py::str text = py::str("<ParsedDocument type={} date='{}' title={!r} sections={} images={}>")
                           .format(zel::to_string(d.type), to_str(d.date), to_str(d.title), d.sections.size(),
                                   d.images.size());
        // Returning py::str keeps the result a Python string without another conversion.
        return text;
      });

  // std::string_view parameters accept str (viewed as UTF-8) or bytes (viewed raw). pybind11 keeps
  // the argument casters alive until the lambda returns, so the views stay valid during the parse.
  m.def(
      "parse_markdown",
      [](std::string_view content, std::string_view filename) {
        // The parse runs with the GIL released so other Python threads can continue. Its result
        // passes through unwrap only after the GIL is taken back.
        return unwrap(without_gil([&] { return zel::parse_markdown(content, filename); }));
      },
      py::arg("content"), py::arg("filename") = "",
      "Parse a Markdown document (str, or bytes in any encoding); `filename` is the bare file name, "
      "which gives the date and the type");
  // This is bound directly, with no lambda and no GIL release, so it runs while holding the GIL.
  m.def("extract_market_data", &zel::extract_market_data, py::arg("text"),
        "Market figures from the first match of each pattern in `text`");
  // The defaulted content of "" leaves the name as the only source to decide the kind from.
  m.def("detect_document_type", &zel::detect_document_type, py::arg("filename"), py::arg("content") = "",
        "Kind of a file from its bare name, else from the first 500 bytes of `content`");
  // Wrapping the library's optional in optional_str gives None when no date is found, rather than
  // an empty string.
  m.def(
      "extract_date_from_filename",
      [](std::string_view name) { return optional_str(zel::extract_date_from_filename(name)); },
      py::arg("name"), "The first YYYY-MM-DD in a name or path, or None");
  // A str is hashed as its UTF-8 bytes. For example, "é" as str hashes C3 A9, but the same text
  // passed as latin-1 bytes hashes E9, so the two digests differ.
  m.def(
      "content_hash", [](std::string_view text) { return zel::content_hash(text); }, py::arg("text"),
      "SHA-256 of the text's bytes (str as UTF-8) as 64 lower-case hex digits");
  // The path parameter accepts str or os.PathLike through pybind11's filesystem caster. The file
  // is read with the GIL released.
  m.def(
      "file_hash",
      [](const std::filesystem::path& path) { return unwrap(without_gil([&] { return zel::file_hash(path); })); },
      py::arg("path"),
      "SHA-256 of the file's bytes as 64 lower-case hex digits");
}

// Registers the cutting strategy, its settings, and the two chunking functions.
void bind_chunking(py::module_& m) {
  using zel::ChunkConfig;
  using zel::ChunkStrategy;

  // export_values also puts each strategy name directly on the module, so chunk configurations can
  // use WholeDocument without the enum prefix.
  py::enum_<ChunkStrategy>(m, "ChunkStrategy", "How a text or document is cut")
      .value("WholeDocument", ChunkStrategy::WholeDocument, "The whole text as one chunk")
      .value("BySection", ChunkStrategy::BySection, "A document's non-empty \"##\" sections")
      .value("ByParagraph", ChunkStrategy::ByParagraph, "Pieces between blank lines, trimmed")
      .value("FixedSize", ChunkStrategy::FixedSize, "Windows of chunk_size bytes overlapping by overlap bytes")
      .value("Passthrough", ChunkStrategy::Passthrough, "The whole text as one chunk")
      .export_values();

  // Per the docstrings, FixedSize with chunk_size 512 and overlap 50 starts a new window every 462
  // bytes: 0, 462, 924, and so on. The integer fields go through integer_setter rather than
  // def_readwrite.
  py::class_<ChunkConfig>(m, "ChunkConfig", "How to cut texts into chunks")
      .def(py::init<>())
      .def_readwrite("strategy", &ChunkConfig::strategy, "How to cut (default: FixedSize)")
      .def_property("chunk_size", zovur::field_getter(&ChunkConfig::chunk_size),
                    zovur::integer_setter(&ChunkConfig::chunk_size, "ChunkConfig.chunk_size"),
                    "FixedSize: window length in bytes (default: 512)")
      .def_property("overlap", zovur::field_getter(&ChunkConfig::overlap),
                    zovur::integer_setter(&ChunkConfig::overlap, "ChunkConfig.overlap"),
                    "FixedSize: bytes shared with the previous window (default: 50)");

  // Sizes count bytes, so a window can end inside a UTF-8 sequence: the
  // broken character comes back as U+FFFD.
  m.def(
      "chunk_text",
      [](std::string_view text, const ChunkConfig& config) {
        // to_str_list is called only after without_gil returns, because building Python str
        // objects requires holding the GIL.
        return to_str_list(without_gil([&] { return zel::chunk_text(text, config); }));
      },
      py::arg("text"), py::arg("config"), "Cut a text into chunks (str; bytes cut inside a character become U+FFFD)");
  m.def(
      "chunk_document",
      [](const zel::ParsedDocument& document, const ChunkConfig& config) {
        // This cuts the already parsed fields of the document, such as its sections for BySection.
        // It does not parse the source text again.
        return to_str_list(without_gil([&] { return zel::chunk_document(document, config); }));
      },
      py::arg("document"), py::arg("config"), "Cut a parsed document into chunks");
}

// Registers the exact index. Its search, batch search, persistence and lookup calls all run with
// the GIL released.
void bind_flat_index(py::module_& m) {
  using zel::FlatIndex;

  // arg_v gives the default metric a readable form, DistanceMetric.Cosine, in the generated
  // signature.
  py::class_<FlatIndex>(m, "FlatIndex", "Exact nearest-neighbour index: every query compared with every vector")
      .def(py::init<std::uint32_t, zel::DistanceMetric>(), py::arg("dimension"),
           py::arg_v("metric", zel::DistanceMetric::Cosine, "DistanceMetric.Cosine"), "An empty index")
      .def(
          "add",
          [](FlatIndex& index, std::uint64_t id, const zovur::FloatArray& vector) {
            // The view is taken over the NumPy buffer while the GIL is held. The FloatArray
            // argument keeps that buffer alive until add returns.
            const zel::VectorView view = zovur::as_view(vector);
            // The index keeps its own copy, so the caller may change or free the array afterwards.
            unwrap(without_gil([&] { return index.add(id, view); }));
          },
          py::arg("id"), py::arg("vector"), "Store a copy of `vector` under `id`")
      .def(
          "search",
          [](const FlatIndex& index, const zovur::FloatArray& query, std::size_t k) {
            // The checked search: a wrong length or a NaN query that answered
            // no hits would pass unnoticed from Python.
            const zel::VectorView view = zovur::as_view(query);
            // A wrong dimension or a NaN query therefore surfaces as an error from unwrap, rather
            // than as an empty list.
            const auto hits = unwrap(without_gil([&] { return index.search_checked(view, k); }));
            // The hits become a plain list of (id, distance) tuples, in the order the search
            // returned them.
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
            // as_rows reads the 2-D array once so that the search gets a flat pointer, a row count
            // and a dimension.
            const zovur::Rows rows = zovur::as_rows(queries);
            // The index only grows, so every row holds at least min(k, size
            // before the search) hits: no row is padded.
            auto [hits, width] = without_gil([&] {
              // The width is read in the same GIL-free block as the search. For example, with k=10
              // and 4 stored vectors the width is 4, so both arrays have shape (rows, 4); k=0
              // gives width 0.
              const std::size_t before = std::min(k, index.size());
              return std::pair(index.search_batch(rows.data, rows.dim, k, threads), before);
            });
            // The result is unwrapped and turned into NumPy arrays after the GIL is retaken, using
            // the width computed above.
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
            // get_vector returns an optional, so an unknown id maps to None instead of raising.
            auto vector = without_gil([&] { return index.get_vector(id); });
            if (!vector) return py::none();
            // to_array builds a new float32 array, so changing it does not touch the index.
            return zovur::to_array(*vector);
          },
          py::arg("id"), "A copy of the stored vector as a float32 array, or None")
      .def(
          "save",
          [](const FlatIndex& index, const std::filesystem::path& path, bool checksum) {
            // checksum defaults to false, which keeps the file in the format that older releases
            // can still read.
            unwrap(without_gil([&] { return index.save(path.string(), zel::SaveOptions{.checksum = checksum}); }));
          },
          py::arg("path"), py::arg("checksum") = false,
          "Write the index to one file, replacing it atomically; with checksum=True the file ends in a checksum "
          "that load verifies (a format older releases cannot read)")
      .def_static(
          "load",
          [](const std::filesystem::path& path) {
            // The loaded index is returned by value and becomes a new Python FlatIndex; it does
            // not share state with any other index.
            return unwrap(without_gil([&] { return FlatIndex::load(path.string()); }));
          },
          py::arg("path"), "An index read from a file written by save")
      .def_property_readonly("dimension", &FlatIndex::dimension, "Length of every stored vector")
      .def_property_readonly("metric", &FlatIndex::metric, "Distance metric")
      .def(
          "__len__", [](const FlatIndex& index) { return without_gil([&] { return index.size(); }); },
          "Number of stored vectors");
}

// Registers the keyword extractor, its settings and its result type under the module's
// KeywordConfig, Keyword and KeywordExtractor names.
void bind_keywords(py::module_& m) {
  using zel::hybrid::Keyword;
  using zel::hybrid::KeywordConfig;
  using zel::hybrid::KeywordExtractor;

  // max_keywords goes through integer_setter, while the float and boolean settings are exposed
  // directly.
  py::class_<KeywordConfig>(m, "KeywordConfig", "Settings of a keyword extractor")
      .def(py::init<>())
      .def_property("max_keywords", zovur::field_getter(&KeywordConfig::max_keywords),
                    zovur::integer_setter(&KeywordConfig::max_keywords, "KeywordConfig.max_keywords"),
                    "Longest result list (default: 10)")
      .def_readwrite("min_score", &KeywordConfig::min_score, "Smallest score kept (default: 0.1)")
      .def_readwrite("use_tfidf", &KeywordConfig::use_tfidf, "Apply the IDF factor once trained (default: true)")
      .def_readwrite("use_position_weight", &KeywordConfig::use_position_weight,
                     "Boost words that appear early (default: true)");

  // No constructor is registered, so Python cannot create a Keyword; instances come only from
  // extract.
  py::class_<Keyword>(m, "Keyword", "One keyword of a text")
      .def_property_readonly(
          "term", [](const Keyword& k) { return to_str(k.term); }, "The lowercased word")
      .def_readonly("score", &Keyword::score, "Final score")
      .def_readonly("frequency", &Keyword::frequency, "Occurrences in the text")
      .def_readonly("positions", &Keyword::positions, "Token index of each occurrence, in text order")
      .def("__repr__", [](const Keyword& k) {
        // The score is printed to six decimals, so a score of 0.5 shows as score=0.500000.
        return py::str("<Keyword {!r} score={:.6f} frequency={}>").format(to_str(k.term), k.score, k.frequency);
      });

  // The default configuration is built once, when this binding is registered, and copied into each
  // extractor made without an argument.
  py::class_<KeywordExtractor>(m, "KeywordExtractor", "TF-IDF keywords of a text")
      .def(py::init<const KeywordConfig&>(), py::arg_v("config", KeywordConfig(), "KeywordConfig()"),
           "An untrained extractor")
      .def(
          "train", [](KeywordExtractor& e, const std::vector<std::string>& documents) {
            // The corpus is converted to std::vector<std::string> before the GIL is released, so
            // no Python object is touched during training.
            unwrap(without_gil([&] { return e.train(documents); }));
          },
          py::arg("documents"), "Learn document frequencies from a corpus, replacing earlier training")
      .def(
          "extract", [](const KeywordExtractor& e, const std::string& text) {
            // An untrained extractor still answers here; the docstring of use_tfidf says the IDF
            // factor applies only once it has been trained.
            return unwrap(without_gil([&] { return e.extract(text); }));
          },
          py::arg("text"), "The best keywords of `text`, highest score first")
      .def(
          "save",
          [](const KeywordExtractor& e, const std::filesystem::path& path) {
            // Saves the configuration together with the learned frequencies, so load needs no
            // separate settings.
            unwrap(without_gil([&] { return e.save(path.string()); }));
          },
          py::arg("path"), "Write the configuration and the document frequencies")
      .def_static(
          "load",
          [](const std::filesystem::path& path) {
            // Returns a new extractor rather than refilling an existing one.
            return unwrap(without_gil([&] { return KeywordExtractor::load(path.string()); }));
          },
          py::arg("path"), "An extractor read from a file written by save");
}

// Registers the query rewriter and its settings.
void bind_rewriter(py::module_& m) {
  using zel::hybrid::QueryRewriter;
  using zel::hybrid::RewriteConfig;

  // max_synonyms caps how many synonyms each query word may add.
  py::class_<RewriteConfig>(m, "RewriteConfig", "Settings of a query rewriter")
      .def(py::init<>())
      .def_readwrite("expand_synonyms", &RewriteConfig::expand_synonyms,
                     "Append registered synonyms (default: true)")
      .def_readwrite("expand_stems", &RewriteConfig::expand_stems,
                     "Append a word's stem when it differs (default: true)")
      .def_property("max_synonyms", zovur::field_getter(&RewriteConfig::max_synonyms),
                    zovur::integer_setter(&RewriteConfig::max_synonyms, "RewriteConfig.max_synonyms"),
                    "Most synonyms appended per word (default: 3)");

  // A new rewriter starts with no synonyms, so only stems are added until add_synonym or
  // load_synonyms is called.
  py::class_<QueryRewriter>(m, "QueryRewriter", "Expands queries with stems and synonyms")
      .def(py::init<const RewriteConfig&>(), py::arg_v("config", RewriteConfig(), "RewriteConfig()"),
           "A rewriter with no synonyms")
      .def(
          "add_synonym",
          [](QueryRewriter& r, const std::string& term, const std::vector<std::string>& synonyms) {
            // Calling this again for the same term replaces its list instead of extending it.
            unwrap(without_gil([&] { return r.add_synonym(term, synonyms); }));
          },
          py::arg("term"), py::arg("synonyms"), "Set the synonyms of a term, replacing earlier ones")
      .def(
          "load_synonyms",
          [](QueryRewriter& r, const std::filesystem::path& path) {
            // Read errors from the file come back through unwrap.
            unwrap(without_gil([&] { return r.load_synonyms(path.string()); }));
          },
          py::arg("path"), "Read \"term synonym...\" lines; '#' in the first column starts a comment")
      .def(
          "rewrite",
          [](const QueryRewriter& r, const std::string& query) {
            // The rewritten query passes through to_str, so invalid bytes in the input come back
            // as U+FFFD.
            return to_str(unwrap(without_gil([&] { return r.rewrite(query); })));
          },
          py::arg("query"), "The query's words, each followed by its stem and synonyms");
}

// Registers the random projection between two dimensions.
void bind_projection(py::module_& m) {
  using zel::ProjectionMatrix;

  // The constructor's fixed seed makes two matrices of the same shape equal until
  // init_random_orthogonal draws them again.
  py::class_<ProjectionMatrix>(m, "ProjectionMatrix", "A fixed random linear map between dimensions")
      .def(py::init<std::uint32_t, std::uint32_t>(), py::arg("input_dim"), py::arg("output_dim"),
           "Gaussian weights drawn with seed 42")
      .def("init_random_orthogonal", &ProjectionMatrix::init_random_orthogonal, py::arg("seed"),
           "Redraw every weight from `seed`")
      .def(
          "project",
          [](const ProjectionMatrix& p, const zovur::FloatArray& vector) {
            // The view is taken while the GIL is held, and the array argument keeps the data alive
            // for the rest of the call.
            zel::VectorView view = zovur::as_view(vector);
            // The library answers a wrong length with an empty vector; from
            // Python that would pass unnoticed.
            if (view.dim != p.input_dim()) {
              // For example, with input_dim 768 a vector of 384 raises DimensionMismatch here,
              // instead of quietly returning an empty array.
              zovur::raise_error({zel::ErrorCode::DimensionMismatch, std::string(zel::msg::DIMENSION_MISMATCH)});
            }
            // The projection runs while holding the GIL, and its result is copied into a new
            // float32 array.
            return zovur::to_array(p.project(view));
          },
          py::arg("vector"), "The projected vector as a new float32 array of output_dim components")
      .def_property_readonly("input_dim", &ProjectionMatrix::input_dim, "Length of the vectors it accepts")
      .def_property_readonly("output_dim", &ProjectionMatrix::output_dim, "Length of the vectors it produces");
}

// Members of classes that the core surface registers.
void bind_members(py::module_& m) {
  using zel::Metadata;
  using zel::VectorDatabase;
  using zel::hybrid::BM25Engine;

  // m.attr raises if Metadata is not already on the module, so the core surface must be registered
  // before bind_extras. reinterpret_borrow lets .def add members to that existing type.
  auto metadata = py::reinterpret_borrow<py::class_<Metadata>>(m.attr("Metadata"));
  // Reading this field back uses to_str, like every other text attribute.
  text_attribute(metadata, "content_hash", &Metadata::content_hash, "Hash of the document text");
  // The timestamps are integers counting milliseconds since the Unix epoch, set through
  // integer_setter.
  metadata
      .def_property("created_at", zovur::field_getter(&Metadata::created_at),
                    zovur::integer_setter(&Metadata::created_at, "Metadata.created_at"),
                    "Creation time, ms since the Unix epoch")
      .def_property("updated_at", zovur::field_getter(&Metadata::updated_at),
                    zovur::integer_setter(&Metadata::updated_at, "Metadata.updated_at"),
                    "Last update time, ms since the Unix epoch");

  // Like Metadata above, VectorDatabase has to be registered on m before this line runs.
  auto database = py::reinterpret_borrow<py::class_<VectorDatabase>>(m.attr("VectorDatabase"));
  // Taking the Metadata by value gives the database its own copy of the record.
  database.def(
      "update_metadata",
      [](VectorDatabase& db, std::uint64_t id, Metadata metadata) {
        // Per the docstring, the new record reaches the file only at the next sync().
        unwrap(without_gil([&] { return db.update_metadata(id, metadata); }));
      },
      py::arg("id"), py::arg("metadata"), "Replace the record of `id`; written to the file at the next sync()");

  // BM25Engine is looked up by name, so the hybrid bindings that register it must run first.
  auto bm25 = py::reinterpret_borrow<py::class_<BM25Engine>>(m.attr("BM25Engine"));
  bm25.def_static(
      "load",
      [](const std::filesystem::path& path) {
        // The load runs with the GIL released, and the result becomes a new Python engine.
        return unwrap(without_gil([&] { return BM25Engine::load(path.string()); }));
      },
      py::arg("path"), "Load an engine from a file written by save()");
}

}  // namespace

// Only bind_members reaches into classes that are already registered; the other calls add new
// names to the module.
void bind_extras(py::module_& m) {
  // This goes first so that a missing core class fails before anything else is added.
  bind_members(m);
  bind_documents(m);
  bind_chunking(m);
  bind_keywords(m);
  bind_rewriter(m);
  bind_projection(m);
  bind_flat_index(m);
}
