// Lexical and hybrid search: the BM25 engine, result fusion, keywords and
// query rewriting.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "zel/bm25_engine.hpp"
#include "zel/database.hpp"
#include "zel/hybrid_search.hpp"
#include "zel/keyword_extractor.hpp"
#include "zel/query_rewriter.hpp"
#include "zel/text_analysis.hpp"

namespace {

using zel::hybrid::BM25Config;
using zel::hybrid::BM25Engine;
using zel::hybrid::BM25Result;
using zel::hybrid::FusionMethod;
using zel::hybrid::HybridResult;
using zel::hybrid::HybridSearchConfig;
using zel::hybrid::HybridSearchEngine;
using zovur::to_str;
using zovur::to_str_list;
using zovur::unwrap;
using zovur::without_gil;
using IdArray = py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>;

// Registers the analyzer choice, the settings, the hit type, the engine and the two text-analysis
// helpers.
void bind_bm25(py::module_& m) {
  using zel::hybrid::Analyzer;
  // Without export_values, the analyzers are reachable only as Analyzer.Ascii and
  // Analyzer.Unicode.
  py::enum_<Analyzer>(m, "Analyzer", "How a BM25 engine cuts texts into terms")
      .value("Ascii", Analyzer::Ascii,
             "Bytes: ASCII letters, digits, '-' and '_'; every other byte separates (the default)")
      .value("Unicode", Analyzer::Unicode,
             "UTF-8: Unicode letters and digits, case and accents folded, numbers such as 3.85% kept whole, "
             "Han and kana as pairs of characters");

  // min_term_length uses integer_setter, while the other settings are exposed directly.
  py::class_<BM25Config>(m, "BM25Config", "Settings of a BM25 engine")
      .def(py::init<>())
      .def_readwrite("k1", &BM25Config::k1, "Term frequency saturation parameter (default: 1.2)")
      .def_readwrite("b", &BM25Config::b, "Length normalization parameter (default: 0.75)")
      .def_property("min_term_length", zovur::field_getter(&BM25Config::min_term_length),
                    zovur::integer_setter(&BM25Config::min_term_length, "BM25Config.min_term_length"),
                    "Minimum term length (default: 2)")
      .def_readwrite("use_stemming", &BM25Config::use_stemming, "Enable Porter stemming (default: true)")
      .def_readwrite("case_sensitive", &BM25Config::case_sensitive, "Case sensitive search (default: false)")
      .def_readwrite("analyzer", &BM25Config::analyzer, "How texts are cut into terms (default: Analyzer.Ascii)");

  // The default constructor lets Python build hits, for example to pass to
  // HybridSearchEngine.combine.
  py::class_<BM25Result>(m, "BM25Result", "One BM25 hit")
      .def(py::init<>())
      .def_readonly("id", &BM25Result::id, "Document ID")
      .def_readonly("score", &BM25Result::score, "BM25 score")
      // Analysed terms are byte strings; invalid UTF-8 comes back replaced.
      .def_property_readonly(
          "matched_terms", [](const BM25Result& r) { return zovur::to_str_list(r.matched_terms); },
          "List of matched terms");

  // Two constructors are registered, so BM25Engine() and BM25Engine(config) resolve to different
  // overloads.
  py::class_<BM25Engine>(m, "BM25Engine", "In-memory BM25 index over texts under 64-bit IDs")
      .def(py::init<>(), "Create BM25 engine with default config")
      .def(py::init<const BM25Config&>(), py::arg("config"), "Create BM25 engine with custom config")
      .def(
          "add_document",
          [](BM25Engine& e, std::uint64_t id, const std::string& content) {
            // The text is converted to std::string before the GIL is released, so indexing touches
            // no Python object.
            unwrap(without_gil([&] { return e.add_document(id, content); }));
          },
          py::arg("id"), py::arg("content"), "Add document to index")
      .def(
          "remove_document",
          [](BM25Engine& e, std::uint64_t id) { unwrap(without_gil([&] { return e.remove_document(id); })); },
          py::arg("id"), "Remove document from index")
      .def(
          "update_document",
          [](BM25Engine& e, std::uint64_t id, const std::string& content) {
            // Errors from update_document come back through unwrap, like those from add_document.
            unwrap(without_gil([&] { return e.update_document(id, content); }));
          },
          py::arg("id"), py::arg("content"), "Update document in index")
      .def(
          "search",
          [](const BM25Engine& e, const std::string& query, std::uint64_t k, float min_score,
             const std::optional<IdArray>& ids) {
            // Without ids, this is the plain search over every document.
            if (!ids) return unwrap(without_gil([&] { return e.search(query, k, min_score); }));
            // A 2-D array is rejected even when it is contiguous, because a flat span of it would
            // mix rows.
            if (ids->ndim() != 1) throw py::value_error("ids must be a one-dimensional array of ids");
            // IdArray's forcecast turns a list or an int64 array into a C-contiguous uint64 array.
            // That array, held by `ids`, stays alive while the span is used without the GIL.
            const std::span<const std::uint64_t> allowed(ids->data(), static_cast<std::size_t>(ids->size()));
            // Per the docstring, the restriction only filters the results, so scores match those
            // of an unrestricted search.
            return unwrap(without_gil([&] { return e.search(query, k, min_score, allowed); }));
          },
          py::arg("query"), py::arg("k") = 10, py::arg("min_score") = 0.0f, py::kw_only(),
          py::arg("ids") = py::none(),
          "Search documents; with `ids`, only those documents (scores are those of a search of all)")
      .def(
          "term_weights",
          [](const BM25Engine& e, const std::string& query) {
            // The weights are computed without the GIL; the Python list is built afterwards.
            const auto weights = without_gil([&] { return e.term_weights(query); });
            py::list out;
            // Each term comes through to_str, so it can be compared with BM25Result.matched_terms.
            for (const auto& [term, weight] : weights) out.append(py::make_tuple(to_str(term), weight));
            return out;
          },
          py::arg("query"),
          "The analysed terms of `query` in order, each with the inverse document frequency search weighs it by "
          "(a term no document holds weighs as one held by a single document)")
      .def_property_readonly(
          "config", [](const BM25Engine& e) { return e.config(); }, "A copy of the settings the engine was built with")
      .def(
          "text",
          [](const BM25Engine& e, std::uint64_t id) -> py::object {
            // An id that is not stored yields an empty optional, which becomes None.
            const auto text = without_gil([&] { return e.text(id); });
            if (!text) return py::none();
            return to_str(*text);
          },
          py::arg("id"), "The text stored under `id` (invalid UTF-8 replaced), or None")
      .def("document_count", &BM25Engine::document_count, "Get number of indexed documents")
      .def("term_count", &BM25Engine::term_count, "Get number of unique terms")
      .def("average_document_length", &BM25Engine::average_document_length, "Get average document length")
      .def(
          "save",
          [](const BM25Engine& e, const std::filesystem::path& path, bool checksum) {
            // checksum defaults to false, so the file stays readable by older releases unless the
            // caller asks otherwise.
            unwrap(without_gil([&] { return e.save(path.string(), zel::SaveOptions{.checksum = checksum}); }));
          },
          py::arg("path"), py::arg("checksum") = false,
          "Save index to file; with checksum=True the file ends in a checksum that load verifies (a format older "
          "releases cannot read)")
      .def_static(
          "load",
          [](const std::filesystem::path& path) {
            // Returns a new engine built from the file, with the settings that were saved in it.
            return unwrap(without_gil([&] { return BM25Engine::load(path.string()); }));
          },
          py::arg("path"), "Load an engine from a file written by save()");

  // The default BM25Config is built once, when this binding is registered, so analyze(text)
  // matches an engine made with BM25Engine().
  m.def(
      "analyze",
      [](const std::string& text, const BM25Config& config) {
        // The terms are decoded after the GIL is retaken, so invalid bytes become U+FFFD.
        return to_str_list(without_gil([&] { return zel::hybrid::analyze(text, config); }));
      },
      py::arg("text"), py::arg_v("config", BM25Config(), "BM25Config()"),
      "The terms a BM25 engine with `config` indexes and searches a text by, in order: tokens (by default of "
      "ASCII letters, digits, '-' and '_'; see Analyzer), lower-cased, stop words and short tokens dropped, "
      "stemmed");
  // The text is taken as py::object so the code can tell str from bytes; that choice decides
  // whether offsets count characters or bytes.
  m.def(
      "term_spans",
      [](const py::object& text, const std::vector<std::string>& terms, const BM25Config& config) {
        // Any argument that is neither str nor bytes fails in cast<py::bytes> and raises.
        const bool is_str = py::isinstance<py::str>(text);
        const std::string bytes = is_str ? text.cast<std::string>() : std::string(text.cast<py::bytes>());
        // The spans come back as byte offsets into the UTF-8 or raw bytes.
        auto spans = without_gil([&] { return zel::hybrid::term_spans(bytes, terms, config); });
        if (is_str) {
          // Offsets into the str: count the characters before each byte offset.
          const auto chars_before = zovur::utf8_offsets(bytes);
          // Both ends are rewritten in place, using the table built above.
          for (auto& [begin, end] : spans) begin = chars_before[begin], end = chars_before[end];
        }
        // For bytes input the byte offsets are returned unchanged.
        return spans;
      },
      py::arg("text"), py::arg("terms"), py::arg_v("config", BM25Config(), "BM25Config()"),
      "Where `text` (str or bytes) holds tokens that analyse to one of `terms` (as BM25Result.matched_terms "
      "gives them): a list of (start, end) offsets, characters of a str or bytes of bytes");
}

// Registers the fusion methods, their settings, the fused hit and the engine that merges the two
// result lists.
void bind_fusion(py::module_& m) {
  // export_values also puts RRF, Borda and the other methods directly on the module.
  py::enum_<FusionMethod>(m, "FusionMethod", "How combine merges the two result lists")
      .value("WeightedSum", FusionMethod::WeightedSum, "Weighted combination of scores")
      .value("RRF", FusionMethod::RRF, "Reciprocal Rank Fusion")
      .value("CombSUM", FusionMethod::CombSUM, "Sum of normalized scores")
      .value("CombMNZ", FusionMethod::CombMNZ, "CombSUM * number of matching systems")
      .value("Borda", FusionMethod::Borda, "Borda count voting")
      .export_values();

  // rrf_k uses integer_setter; the weights, method and rerank flag are exposed directly.
  py::class_<HybridSearchConfig>(m, "HybridSearchConfig", "Settings of result fusion")
      .def(py::init<>())
      .def_readwrite("vector_weight", &HybridSearchConfig::vector_weight, "Weight for vector search (default: 0.7)")
      .def_readwrite("lexical_weight", &HybridSearchConfig::lexical_weight,
                     "Weight for lexical search (default: 0.3)")
      .def_readwrite("fusion", &HybridSearchConfig::fusion, "Fusion method (default: RRF)")
      .def_property("rrf_k", zovur::field_getter(&HybridSearchConfig::rrf_k),
                    zovur::integer_setter(&HybridSearchConfig::rrf_k, "HybridSearchConfig.rrf_k"),
                    "RRF constant (default: 60)")
      .def_readwrite("rerank", &HybridSearchConfig::rerank, "Apply reranking (default: true)");

  // The default constructor allows an empty hit; every field is read-only from Python.
  py::class_<HybridResult>(m, "HybridResult", "One fused hit")
      .def(py::init<>())
      .def_readonly("id", &HybridResult::id, "Document ID")
      .def_readonly("combined_score", &HybridResult::combined_score, "Combined score")
      .def_readonly("vector_score", &HybridResult::vector_score, "Vector similarity score")
      .def_readonly("lexical_score", &HybridResult::lexical_score, "Lexical (BM25) score")
      .def_property_readonly(
          "matched_keywords", [](const HybridResult& r) { return zovur::to_str_list(r.matched_keywords); },
          "Matched keywords from lexical search");

  // Both constructors are registered, so HybridSearchEngine() and HybridSearchEngine(config)
  // resolve separately.
  py::class_<HybridSearchEngine>(m, "HybridSearchEngine", "Fuses a vector result list with a BM25 one")
      .def(py::init<>(), "Create hybrid search engine with default config")
      .def(py::init<const HybridSearchConfig&>(), py::arg("config"), "Create hybrid search engine with custom config")
      .def(
          "combine",
          [](const HybridSearchEngine& e, const std::vector<zel::QueryResult>& vector_results,
             const std::vector<BM25Result>& lexical_results, std::uint64_t k) {
            // Unlike the other calls, combine runs while holding the GIL.
            return unwrap(e.combine(vector_results, lexical_results, k));
          },
          py::arg("vector_results"), py::arg("lexical_results"), py::arg("k") = 10,
          "Combine vector and lexical search results")
      .def_static("weighted_sum", &HybridSearchEngine::weighted_sum, py::arg("vec_score"), py::arg("lex_score"),
                  py::arg("vec_weight"), "Calculate weighted sum fusion")
      .def_static("reciprocal_rank_fusion", &HybridSearchEngine::reciprocal_rank_fusion, py::arg("vec_rank"),
                  py::arg("lex_rank"), py::arg("k"), "Calculate RRF fusion")
      .def_static("comb_sum", &HybridSearchEngine::comb_sum, py::arg("vec_score"), py::arg("lex_score"),
                  "Calculate CombSUM fusion")
      .def_static("comb_mnz", &HybridSearchEngine::comb_mnz, py::arg("vec_score"), py::arg("lex_score"),
                  py::arg("num_systems"), "Calculate CombMNZ fusion");
}

// Registers the same keyword names as the bind_keywords in python/bind_extras.cpp, with the same
// settings.
void bind_keywords(py::module_& m) {
  using zel::hybrid::Keyword;
  using zel::hybrid::KeywordConfig;
  using zel::hybrid::KeywordExtractor;

  // max_keywords goes through integer_setter.
  py::class_<KeywordConfig>(m, "KeywordConfig", "Settings of a keyword extractor")
      .def(py::init<>())
      .def_property("max_keywords", zovur::field_getter(&KeywordConfig::max_keywords),
                    zovur::integer_setter(&KeywordConfig::max_keywords, "KeywordConfig.max_keywords"),
                    "Longest result list (default: 10)")
      .def_readwrite("min_score", &KeywordConfig::min_score, "Smallest score kept (default: 0.1)")
      .def_readwrite("use_tfidf", &KeywordConfig::use_tfidf, "Apply the IDF factor once trained (default: true)")
      .def_readwrite("use_position_weight", &KeywordConfig::use_position_weight,
                     "Boost words that appear early (default: true)");

  // No constructor is registered, so Keyword objects come only from extract.
  py::class_<Keyword>(m, "Keyword", "One keyword of a text")
      .def_property_readonly(
          "term", [](const Keyword& k) { return to_str(k.term); }, "The lowercased word")
      .def_readonly("score", &Keyword::score, "Final score")
      .def_readonly("frequency", &Keyword::frequency, "Occurrences in the text")
      .def_readonly("positions", &Keyword::positions, "Token index of each occurrence, in text order")
      .def("__repr__", [](const Keyword& k) {
        // The score is printed to six decimals, and the term is quoted with repr.
        return py::str("<Keyword {!r} score={:.6f} frequency={}>").format(to_str(k.term), k.score, k.frequency);
      });

  // The default configuration is copied into each extractor that is constructed without an
  // argument.
  py::class_<KeywordExtractor>(m, "KeywordExtractor", "TF-IDF keywords of a text")
      .def(py::init<const KeywordConfig&>(), py::arg_v("config", KeywordConfig(), "KeywordConfig()"),
           "An untrained extractor")
      .def(
          "train", [](KeywordExtractor& e, const std::vector<std::string>& documents) {
            // Training replaces the earlier document frequencies instead of adding to them.
            unwrap(without_gil([&] { return e.train(documents); }));
          },
          py::arg("documents"), "Learn document frequencies from a corpus, replacing earlier training")
      .def(
          "extract", [](const KeywordExtractor& e, const std::string& text) {
            // Keywords come back highest score first, as the docstring states.
            return unwrap(without_gil([&] { return e.extract(text); }));
          },
          py::arg("text"), "The best keywords of `text`, highest score first")
      .def(
          "save",
          [](const KeywordExtractor& e, const std::filesystem::path& path) {
            // The configuration is written along with the frequencies.
            unwrap(without_gil([&] { return e.save(path.string()); }));
          },
          py::arg("path"), "Write the configuration and the document frequencies")
      .def_static(
          "load",
          [](const std::filesystem::path& path) {
            // The extractor returned is new, not an update of an existing one.
            return unwrap(without_gil([&] { return KeywordExtractor::load(path.string()); }));
          },
          py::arg("path"), "An extractor read from a file written by save");
}

// Registers the query rewriter under the same names as the bind_rewriter in
// python/bind_extras.cpp.
void bind_rewriter(py::module_& m) {
  using zel::hybrid::QueryRewriter;
  using zel::hybrid::RewriteConfig;

  // max_synonyms is set through integer_setter.
  py::class_<RewriteConfig>(m, "RewriteConfig", "Settings of a query rewriter")
      .def(py::init<>())
      .def_readwrite("expand_synonyms", &RewriteConfig::expand_synonyms,
                     "Append registered synonyms (default: true)")
      .def_readwrite("expand_stems", &RewriteConfig::expand_stems,
                     "Append a word's stem when it differs (default: true)")
      .def_property("max_synonyms", zovur::field_getter(&RewriteConfig::max_synonyms),
                    zovur::integer_setter(&RewriteConfig::max_synonyms, "RewriteConfig.max_synonyms"),
                    "Most synonyms appended per word (default: 3)");

  // A new rewriter has no synonyms until add_synonym or load_synonyms is called.
  py::class_<QueryRewriter>(m, "QueryRewriter", "Expands queries with stems and synonyms")
      .def(py::init<const RewriteConfig&>(), py::arg_v("config", RewriteConfig(), "RewriteConfig()"),
           "A rewriter with no synonyms")
      .def(
          "add_synonym",
          [](QueryRewriter& r, const std::string& term, const std::vector<std::string>& synonyms) {
            // This replaces any earlier synonyms of the term.
            unwrap(without_gil([&] { return r.add_synonym(term, synonyms); }));
          },
          py::arg("term"), py::arg("synonyms"), "Set the synonyms of a term, replacing earlier ones")
      .def(
          "load_synonyms",
          [](QueryRewriter& r, const std::filesystem::path& path) {
            // The file is read with the GIL released.
            unwrap(without_gil([&] { return r.load_synonyms(path.string()); }));
          },
          py::arg("path"), "Read \"term synonym...\" lines; '#' in the first column starts a comment")
      .def(
          "rewrite",
          [](const QueryRewriter& r, const std::string& query) {
            // The rewritten text passes through to_str.
            return to_str(unwrap(without_gil([&] { return r.rewrite(query); })));
          },
          py::arg("query"), "The query's words, each followed by its stem and synonyms");
}

}  // namespace

// This must run before python/bind_extras.cpp's bind_members, which looks up BM25Engine on the
// module by name.
void bind_hybrid(py::module_& m) {
  bind_bm25(m);
  bind_fusion(m);
  bind_keywords(m);
  bind_rewriter(m);
}
