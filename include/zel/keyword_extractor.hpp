// KeywordExtractor: the most characteristic words of one text, scored by
// frequency, an optional IDF learned from a training corpus and an optional
// boost for words that occur early. Words are lowercased, at least 2 bytes
// and not stop words; there is no stemming.
//
// Thread safety: one reader-writer lock per extractor. Extract and save
// share it; train counts without it and takes it exclusively to install the
// new table. Every method may be called from several threads at once; the
// moves may not.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zel/result.hpp"

namespace zel::hybrid {

struct KeywordConfig {
  std::uint64_t max_keywords = 10;  // longest result list
  float min_score = 0.1f;           // smallest score kept
  bool use_tfidf = true;            // apply the IDF factor once trained
  bool use_position_weight = true;  // boost words that appear early
};

struct Keyword {
  std::string term;  // lowercased
  float score = 0.0f;
  std::uint32_t frequency = 0;
  // Index of each occurrence in the text's full token list, in text order.
  std::vector<std::uint64_t> positions;
};

class KeywordExtractor {
 public:
  // An untrained extractor.
  explicit KeywordExtractor(const KeywordConfig& config = {});
  ~KeywordExtractor();
  KeywordExtractor(KeywordExtractor&&) noexcept;
  KeywordExtractor& operator=(KeywordExtractor&&) noexcept;
  KeywordExtractor(const KeywordExtractor&) = delete;
  KeywordExtractor& operator=(const KeywordExtractor&) = delete;

  // Replaces the document-frequency table with one counted over
  // `documents`; always succeeds.
  Result<void> train(const std::vector<std::string>& documents);

  // Up to max_keywords keywords scoring at least min_score, best first
  // (ties in no defined order); always succeeds.
  Result<std::vector<Keyword>> extract(const std::string& text) const;

  // Writes the configuration and the table to `path`, replacing it
  // atomically. IoError "Failed to open file for writing: <path>" or
  // "Failed to write file: <path>".
  Result<void> save(const std::string& path) const;

  // Reads a file written by save. IoError "Failed to open file for reading:
  // <path>", InvalidData "Invalid keyword extractor file format"; a
  // non-numeric "max_keywords", "min_score" or "total_documents" throws
  // std::invalid_argument (std::out_of_range when too large). Malformed table
  // lines are skipped.
  static Result<KeywordExtractor> load(const std::string& path);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zel::hybrid
