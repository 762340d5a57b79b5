// Lexical and hybrid search: the BM25 engine and result fusion.
#include <filesystem>

#include "bindings.hpp"
#include "zel/bm25_engine.hpp"
#include "zel/database.hpp"
#include "zel/hybrid_search.hpp"

namespace {

using zel::hybrid::BM25Config;
using zel::hybrid::BM25Engine;
using zel::hybrid::BM25Result;
using zel::hybrid::FusionMethod;
using zel::hybrid::HybridResult;
using zel::hybrid::HybridSearchConfig;
using zel::hybrid::HybridSearchEngine;
using zovur::unwrap;
using zovur::without_gil;

void bind_bm25(py::module_& m) {
  py::class_<BM25Config>(m, "BM25Config", "Settings of a BM25 engine")
      .def(py::init<>())
      .def_readwrite("k1", &BM25Config::k1, "Term frequency saturation parameter (default: 1.2)")
      .def_readwrite("b", &BM25Config::b, "Length normalization parameter (default: 0.75)")
      .def_property("min_term_length", zovur::field_getter(&BM25Config::min_term_length),
                    zovur::integer_setter(&BM25Config::min_term_length, "BM25Config.min_term_length"),
                    "Minimum term length (default: 2)")
      .def_readwrite("use_stemming", &BM25Config::use_stemming, "Enable Porter stemming (default: true)")
      .def_readwrite("case_sensitive", &BM25Config::case_sensitive, "Case sensitive search (default: false)");

  py::class_<BM25Result>(m, "BM25Result", "One BM25 hit")
      .def(py::init<>())
      .def_readonly("id", &BM25Result::id, "Document ID")
      .def_readonly("score", &BM25Result::score, "BM25 score")
      // Analysed terms are byte strings; invalid UTF-8 comes back replaced.
      .def_property_readonly(
          "matched_terms", [](const BM25Result& r) { return zovur::to_str_list(r.matched_terms); },
          "List of matched terms");

  py::class_<BM25Engine>(m, "BM25Engine", "In-memory BM25 index over texts under 64-bit IDs")
      .def(py::init<>(), "Create BM25 engine with default config")
      .def(py::init<const BM25Config&>(), py::arg("config"), "Create BM25 engine with custom config")
      .def(
          "add_document",
          [](BM25Engine& e, std::uint64_t id, const std::string& content) {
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
            unwrap(without_gil([&] { return e.update_document(id, content); }));
          },
          py::arg("id"), py::arg("content"), "Update document in index")
      .def(
          "search",
          [](const BM25Engine& e, const std::string& query, std::uint64_t k, float min_score) {
            return unwrap(without_gil([&] { return e.search(query, k, min_score); }));
          },
          py::arg("query"), py::arg("k") = 10, py::arg("min_score") = 0.0f, "Search documents")
      .def("document_count", &BM25Engine::document_count, "Get number of indexed documents")
      .def("term_count", &BM25Engine::term_count, "Get number of unique terms")
      .def("average_document_length", &BM25Engine::average_document_length, "Get average document length")
      .def(
          "save",
          [](const BM25Engine& e, const std::filesystem::path& path, bool checksum) {
            unwrap(without_gil([&] { return e.save(path.string(), zel::SaveOptions{.checksum = checksum}); }));
          },
          py::arg("path"), py::arg("checksum") = false,
          "Save index to file; with checksum=True the file ends in a checksum that load verifies (a format older "
          "releases cannot read)");
}

void bind_fusion(py::module_& m) {
  py::enum_<FusionMethod>(m, "FusionMethod", "How combine merges the two result lists")
      .value("WeightedSum", FusionMethod::WeightedSum, "Weighted combination of scores")
      .value("RRF", FusionMethod::RRF, "Reciprocal Rank Fusion")
      .value("CombSUM", FusionMethod::CombSUM, "Sum of normalized scores")
      .value("CombMNZ", FusionMethod::CombMNZ, "CombSUM * number of matching systems")
      .value("Borda", FusionMethod::Borda, "Borda count voting")
      .export_values();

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

  py::class_<HybridResult>(m, "HybridResult", "One fused hit")
      .def(py::init<>())
      .def_readonly("id", &HybridResult::id, "Document ID")
      .def_readonly("combined_score", &HybridResult::combined_score, "Combined score")
      .def_readonly("vector_score", &HybridResult::vector_score, "Vector similarity score")
      .def_readonly("lexical_score", &HybridResult::lexical_score, "Lexical (BM25) score")
      .def_property_readonly(
          "matched_keywords", [](const HybridResult& r) { return zovur::to_str_list(r.matched_keywords); },
          "Matched keywords from lexical search");

  py::class_<HybridSearchEngine>(m, "HybridSearchEngine", "Fuses a vector result list with a BM25 one")
      .def(py::init<>(), "Create hybrid search engine with default config")
      .def(py::init<const HybridSearchConfig&>(), py::arg("config"), "Create hybrid search engine with custom config")
      .def(
          "combine",
          [](const HybridSearchEngine& e, const std::vector<zel::QueryResult>& vector_results,
             const std::vector<BM25Result>& lexical_results, std::uint64_t k) {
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

}  // namespace

void bind_hybrid(py::module_& m) {
  bind_bm25(m);
  bind_fusion(m);
}
