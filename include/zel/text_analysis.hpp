// Text analysis shared by the lexical components: two tokenizers, case
// folding, the fixed English stop words and a three-rule suffix stripper.
//
// The Ascii analyzer (the default) treats text as bytes: letters and digits
// of ASCII, '-' and '_' make tokens, every other byte (0x80 and above
// included) separates them, whatever the process locale. The Unicode
// analyzer reads UTF-8: see Analyzer. All functions are pure and safe to
// call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zel::hybrid {

// How a text is cut into tokens and folded.
enum class Analyzer : std::uint8_t {
  // Bytes: runs of ASCII letters, digits, '-' and '_'; ASCII lowercase;
  // lengths in bytes. "3.85%" gives "3" and "85", "café" gives "caf".
  Ascii = 0,
  // UTF-8: runs of Unicode letters, marks and digits, split at every other
  // character ('-' and '_' included). A number keeps its inner '.' and ','
  // between digits and a '%' right after it ("3.85%", "2,650"). Tokens are
  // case-folded and compatibility-normalised (NFKC_Casefold: "Straße" and
  // "STRASSE" give "strasse"); Latin and Greek letters lose their accents
  // ("Zürich" gives "zurich"). Han and kana, written without spaces, give every pair of
  // neighbouring characters ("央行官员" gives "央行", "行官", "官员"; a lone
  // one stands as itself, whatever min_term_length says). Invalid UTF-8
  // separates; lengths count characters.
  Unicode = 1,
};

// The short name of an analyzer, as files record it: "ascii", "unicode".
std::string_view analyzer_name(Analyzer analyzer);
// The analyzer of a name analyzer_name gives; nothing for any other text.
std::optional<Analyzer> analyzer_from_name(std::string_view name);

// How analyze() turns a text into terms. A BM25Config converts to the
// options of its own chain.
struct AnalysisOptions {
  std::uint64_t min_term_length = 2;  // shortest token kept, before stemming (bytes; characters for Unicode)
  bool use_stemming = true;           // apply simple_stem to every kept token
  bool case_sensitive = false;        // when false, tokens are lowercased (folded) first
  Analyzer analyzer = Analyzer::Ascii;
};

// The tokens of `text` under the Ascii analyzer, in order of appearance,
// duplicates kept.
std::vector<std::string> tokenize(std::string_view text);

// `token` with ASCII capitals lowercased; same length.
std::string to_lower(std::string_view token);

// `term` with at most one suffix removed: "ing", else "ed", else a final 's'
// not preceded by 's'. Terms of 3 bytes or fewer are returned unchanged.
std::string simple_stem(std::string_view term);

// Whether `term` is exactly one of the 29 stop words (case-sensitive).
bool is_stop_word(std::string_view term);

// The BM25 chain: tokenize (as options.analyzer says); lowercase (fold)
// unless case_sensitive; drop tokens shorter than min_term_length and stop
// words; stem if use_stemming.
std::vector<std::string> analyze(std::string_view text, const AnalysisOptions& options);

// Byte ranges [begin, end) of the tokens of `text` that analyse (as analyze
// does with `options`) to one of `terms`, in order: where a text holds the
// terms a search matched.
std::vector<std::pair<std::size_t, std::size_t>> term_spans(std::string_view text,
                                                            std::span<const std::string> terms,
                                                            const AnalysisOptions& options);

}  // namespace zel::hybrid
