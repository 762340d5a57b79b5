// Text analysis shared by the lexical components: a byte tokenizer, ASCII
// lowercase, the fixed English stop words and a three-rule suffix stripper.
//
// Text is bytes: letters and digits of ASCII, '-' and '_' make tokens, every
// other byte (0x80 and above included) separates them, whatever the process
// locale. All functions are pure and safe to call from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zel::hybrid {

// How analyze() turns a text into terms. A BM25Config converts to the
// options of its own chain.
struct AnalysisOptions {
  std::uint64_t min_term_length = 2;  // shortest token kept, in bytes, before stemming
  bool use_stemming = true;           // apply simple_stem to every kept token
  bool case_sensitive = false;        // when false, tokens are lowercased first
};

// The tokens of `text` in order of appearance, duplicates kept.
std::vector<std::string> tokenize(std::string_view text);

// `token` with ASCII capitals lowercased; same length.
std::string to_lower(std::string_view token);

// `term` with at most one suffix removed: "ing", else "ed", else a final 's'
// not preceded by 's'. Terms of 3 bytes or fewer are returned unchanged.
std::string simple_stem(std::string_view term);

// Whether `term` is exactly one of the 29 stop words (case-sensitive).
bool is_stop_word(std::string_view term);

// The BM25 chain: tokenize; lowercase unless case_sensitive; drop tokens
// shorter than min_term_length and stop words; stem if use_stemming.
std::vector<std::string> analyze(std::string_view text, const AnalysisOptions& options);

// Byte ranges [begin, end) of the tokens of `text` that analyse (as analyze
// does with `options`) to one of `terms`, in order: where a text holds the
// terms a search matched.
std::vector<std::pair<std::size_t, std::size_t>> term_spans(std::string_view text,
                                                            std::span<const std::string> terms,
                                                            const AnalysisOptions& options);

}  // namespace zel::hybrid
