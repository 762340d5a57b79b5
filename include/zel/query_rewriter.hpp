// QueryRewriter: expands a query into its words, each followed by its stem
// (when different) and its registered synonyms, ready for BM25Engine::search.
//
// Thread safety: one reader-writer lock per rewriter. Rewrite shares it;
// add_synonym and load_synonyms (which reads its file first) take it
// exclusively. Every method may be called from several threads at once;
// the moves may not.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zel/result.hpp"

namespace zel::hybrid {

struct RewriteConfig {
  bool expand_synonyms = true;     // append registered synonyms
  bool expand_stems = true;        // append a word's stem when it differs
  std::uint64_t max_synonyms = 3;  // most synonyms appended for one word
};

class QueryRewriter {
 public:
  // A rewriter with no synonyms.
  explicit QueryRewriter(const RewriteConfig& config = {});
  ~QueryRewriter();
  QueryRewriter(QueryRewriter&&) noexcept;
  QueryRewriter& operator=(QueryRewriter&&) noexcept;
  QueryRewriter(const QueryRewriter&) = delete;
  QueryRewriter& operator=(const QueryRewriter&) = delete;

  // Sets the synonyms of the lowercased `term`, replacing earlier ones; the
  // synonyms are kept as given. Always succeeds.
  Result<void> add_synonym(const std::string& term, const std::vector<std::string>& synonyms);

  // Reads "term synonym..." lines ('#' in the first byte starts a comment);
  // terms and synonyms are lowercased. IoError "Failed to open synonym file:
  // <path>" leaves the synonyms unchanged.
  Result<void> load_synonyms(const std::string& path);

  // The query's tokens joined by single spaces, each followed by its
  // expansions; a query without tokens comes back unchanged. Always succeeds.
  Result<std::string> rewrite(const std::string& query) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zel::hybrid
