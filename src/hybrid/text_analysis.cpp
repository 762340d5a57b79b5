#include "zel/text_analysis.hpp"

#include <functional>
#include <string>
#include <unordered_set>

#include "core/ascii.hpp"

namespace zel::hybrid {
namespace {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// Built once at load time and never changed, so concurrent readers are safe.
const std::unordered_set<std::string, StringHash, std::equal_to<>> STOP_WORDS = {
    "a",  "an",   "and",  "are",  "as",  "at",  "be",   "but",  "by",   "for",
    "from", "has", "have", "he",   "in",  "is",  "it",   "its",  "of",   "on",
    "that", "the", "they", "this", "to",  "was", "were", "will", "with",
};

// Spelled out instead of isalnum so that no locale can turn bytes from 0x80
// up into letters.
constexpr bool is_token_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_';
}

// Calls `emit(std::string_view)` for each token of `text`.
template <class Emit>
void for_each_token(std::string_view text, Emit&& emit) {
  std::size_t start = 0;
  bool in_token = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool token_byte = is_token_byte(static_cast<unsigned char>(text[i]));
    if (token_byte && !in_token) {
      start = i;
      in_token = true;
    } else if (!token_byte && in_token) {
      emit(text.substr(start, i - start));
      in_token = false;
    }
  }
  if (in_token) emit(text.substr(start));
}

std::string_view stem_view(std::string_view term) {
  if (term.size() <= 3) return term;
  if (term.ends_with("ing")) return term.substr(0, term.size() - 3);
  if (term.ends_with("ed")) return term.substr(0, term.size() - 2);
  if (term.back() == 's' && !term.ends_with("ss")) return term.substr(0, term.size() - 1);
  return term;
}

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> tokens;
  for_each_token(text, [&](std::string_view t) { tokens.emplace_back(t); });
  return tokens;
}

std::string to_lower(std::string_view token) { return zel::detail::ascii_lower(token); }

std::string simple_stem(std::string_view term) { return std::string(stem_view(term)); }

bool is_stop_word(std::string_view term) { return STOP_WORDS.contains(term); }

namespace {

// The term `token` analyses to, written into `term`; false when the chain
// drops it (too short, a stop word).
bool analyze_token(std::string_view t, const AnalysisOptions& config, std::string& term) {
  if (t.size() < config.min_term_length) return false;
  term.assign(t);
  if (!config.case_sensitive) {
    for (char& c : term) c = zel::detail::ascii_lower(c);
  }
  if (is_stop_word(term)) return false;
  if (config.use_stemming) term.resize(stem_view(term).size());
  return true;
}

}  // namespace

std::vector<std::string> analyze(std::string_view text, const AnalysisOptions& config) {
  std::vector<std::string> terms;
  std::string term;
  for_each_token(text, [&](std::string_view t) {
    if (analyze_token(t, config, term)) terms.push_back(term);
  });
  return terms;
}

std::vector<std::pair<std::size_t, std::size_t>> term_spans(std::string_view text,
                                                            std::span<const std::string> terms,
                                                            const AnalysisOptions& config) {
  const std::unordered_set<std::string_view> wanted(terms.begin(), terms.end());
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::string term;
  for_each_token(text, [&](std::string_view t) {
    if (analyze_token(t, config, term) && wanted.contains(term)) {
      const auto begin = static_cast<std::size_t>(t.data() - text.data());
      spans.emplace_back(begin, begin + t.size());
    }
  });
  return spans;
}

}  // namespace zel::hybrid
