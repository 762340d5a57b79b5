// BM25Engine: an in-memory inverted index over short texts under 64-bit ids,
// ranked with Okapi BM25, with its own line-oriented save file.
//
// Thread safety: one reader-writer lock per engine. Search, the counters and
// save share it; add, remove and update take it exclusively. Every method
// may be called from several threads at once; the moves may not.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zel/result.hpp"
#include "zel/save_options.hpp"
#include "zel/text_analysis.hpp"

namespace zel::hybrid {

struct BM25Config {
  float k1 = 1.2f;                    // term-frequency saturation
  float b = 0.75f;                    // document-length normalisation
  std::uint64_t min_term_length = 2;  // shortest token kept, in bytes, before stemming
  bool use_stemming = true;           // apply simple_stem to every kept token
  bool case_sensitive = false;        // when false, tokens are lowercased first
  // How texts are cut into tokens and folded (zel/text_analysis.hpp); files
  // name it with analyzer_name() and read it with analyzer_from_name().
  Analyzer analyzer = Analyzer::Ascii;

  // The analysis chain these settings ask for (so analyze() takes a BM25Config).
  operator AnalysisOptions() const { return {min_term_length, use_stemming, case_sensitive, analyzer}; }
};

struct BM25Result {
  std::uint64_t id = 0;
  float score = 0.0f;
  // One entry per matching query-term occurrence, in query order.
  std::vector<std::string> matched_terms;
};

class BM25Engine {
 public:
  // An empty engine; the configuration is fixed for its life.
  explicit BM25Engine(const BM25Config& config = {});
  ~BM25Engine();
  BM25Engine(BM25Engine&&) noexcept;
  BM25Engine& operator=(BM25Engine&&) noexcept;
  BM25Engine(const BM25Engine&) = delete;
  BM25Engine& operator=(const BM25Engine&) = delete;

  // Indexes `content` under `id` (any 64-bit value). InvalidData "Document
  // already exists" or "No valid terms in document"; the engine is unchanged
  // on failure.
  Result<void> add_document(std::uint64_t id, const std::string& content);
  // The same, taking the text over on success (on failure `content` is
  // left as it was).
  Result<void> add_document(std::uint64_t id, std::string&& content);

  // NotFound "Document not found: <id>" when absent.
  Result<void> remove_document(std::uint64_t id);

  // Removes `id` if present, then adds it: an add that fails (no valid
  // terms) leaves the id absent and returns that error.
  Result<void> update_document(std::uint64_t id, const std::string& content);

  // Up to `k` documents scoring at least `min_score`, best first (ties in no
  // defined order). An empty engine gives an empty list for any query;
  // otherwise InvalidArgument "No valid terms in query" when the query
  // analyses to nothing.
  Result<std::vector<BM25Result>> search(const std::string& query, std::uint64_t k,
                                         float min_score) const;
  // search() among the documents whose ids are in `allowed` (ids the engine
  // does not hold are ignored): the same scores, since term statistics stay
  // those of every document. Errors as search().
  Result<std::vector<BM25Result>> search(const std::string& query, std::uint64_t k, float min_score,
                                         std::span<const std::uint64_t> allowed) const;

  // The analysed terms of `query` in order (duplicates kept), each with the
  // inverse document frequency search() weighs it by; a term no document
  // holds gets the weight it would have in one document, the most any term
  // can have. Empty for a query without valid terms or an empty engine.
  std::vector<std::pair<std::string, float>> term_weights(const std::string& query) const;

  // Whether a document is stored under `id`.
  bool contains(std::uint64_t id) const;
  // The ids of every document, in no defined order.
  std::vector<std::uint64_t> ids() const;
  // The text stored under `id`, byte for byte as added; nothing when absent.
  std::optional<std::string> text(std::uint64_t id) const;

  // The configuration the engine was built with.
  const BM25Config& config() const;

  std::uint64_t document_count() const;
  // Distinct terms currently indexed.
  std::uint64_t term_count() const;
  // Analysed terms per document; 0 when empty.
  float average_document_length() const;

  // Writes the configuration and every document's raw text to `path`,
  // replacing it atomically. An analyzer other than Ascii is recorded as an
  // "analyzer=<name>" line (older builds ignore it and read the texts as
  // Ascii); a default engine's file has no such line. The file is version 1 (line feeds escaped) as
  // long as no text holds a backslash followed by 'n'; otherwise, or when
  // options.checksum is set, it is version 2 (backslashes escaped too, a
  // checksum line at the end), which builds older than version 2 cannot
  // read. IoError "Failed to open file for writing: <path>" or "Failed to
  // write file: <path>"; the old file is then untouched. Logs one INFO line
  // on success.
  Result<void> save(const std::string& path, const SaveOptions& options = {}) const;

  // Builds a new engine from a file written by save (either version); texts
  // come back byte for byte. IoError when it cannot be opened; InvalidData
  // "Invalid BM25 engine file format" for another first line, "Invalid BM25
  // engine file format: <what>" for a damaged file (a missing
  // DOCUMENTS_START or DOCUMENTS_END line, a total_documents line that
  // differs from the documents read, a bad escape, a checksum that does not
  // match), "Failed to load document <id>: <reason>". A non-numeric "k1",
  // "b" or "min_term_length" throws std::invalid_argument (std::out_of_range
  // when too large) and builds nothing. Logs one INFO line on success.
  static Result<BM25Engine> load(const std::string& path);

 private:
  // add_document and remove_document with the exclusive lock held.
  // With `take`, the text is moved from it (it is `content`) once the add
  // cannot fail any more.
  Result<void> add_unlocked(std::uint64_t id, const std::string& content, std::string* take = nullptr);
  Result<void> remove_unlocked(std::uint64_t id);
  // search() with the shared lock held, limited to the slots `allowed`
  // marks when it is given.
  Result<std::vector<BM25Result>> search_locked(const std::string& query, std::uint64_t k, float min_score,
                                                const std::vector<bool>* allowed) const;

  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zel::hybrid
