/*
 * Expands a search query with word stems and configured synonyms. The synonym map, keyed by
 * lowercased term, is filled by add_synonym or a text file under an exclusive lock. rewrite reads
 * the map and the configuration under a shared lock, so concurrent rewrites do not block each
 * other. rewrite keeps every original token, appends its expansions right after it, and joins
 * everything with single spaces.
 */
#include "zel/query_rewriter.hpp"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

#include "zel/text_analysis.hpp"

namespace zel::hybrid {
namespace {

// Space and the bytes tab through carriage return count as white space; no locale is consulted.
constexpr bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The white-space-separated words of `line`.
std::vector<std::string> split_words(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  // White space at either end or between words yields no empty words; "  a\tb " gives "a" and "b".
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) words.emplace_back(line.substr(start, i - start));
  }
  return words;
}

}  // namespace

struct QueryRewriter::State {
  // Shared by rewrite; exclusive while synonyms change.
  mutable std::shared_mutex lock;
  RewriteConfig config;
  std::unordered_map<std::string, std::vector<std::string>> synonyms;  // key lowercased
};

QueryRewriter::QueryRewriter(const RewriteConfig& config) : state_(std::make_unique<State>()) {
  state_->config = config;
}
QueryRewriter::~QueryRewriter() = default;
QueryRewriter::QueryRewriter(QueryRewriter&&) noexcept = default;
QueryRewriter& QueryRewriter::operator=(QueryRewriter&&) noexcept = default;

Result<void> QueryRewriter::add_synonym(const std::string& term,
                                        const std::vector<std::string>& synonyms) {
  // Only the key is lowercased; the synonym list is stored as given, and any existing list for the
  // term is replaced, not merged.
  std::string key = to_lower(term);
  std::unique_lock lock(state_->lock);
  state_->synonyms.insert_or_assign(std::move(key), synonyms);
  return {};
}

Result<void> QueryRewriter::load_synonyms(const std::string& path) {
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in) return fail(ErrorCode::IoError, msg::failed_to_open_synonym_file(path));
  // Read without the lock; the entries go in together, in file order.
  std::vector<std::pair<std::string, std::vector<std::string>>> entries;
  std::string line;
  while (std::getline(in, line)) {
    // Only a '#' in the very first column marks a comment; a line with white space before its '#'
    // is parsed as an entry.
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string> words = split_words(line);
    // A term with no synonyms is skipped, so it cannot clear an existing entry.
    if (words.size() < 2) continue;
    std::vector<std::string> synonyms;
    synonyms.reserve(words.size() - 1);
    for (std::size_t i = 1; i < words.size(); ++i) synonyms.push_back(to_lower(words[i]));
    entries.emplace_back(to_lower(words.front()), std::move(synonyms));
  }
  // Entries go in in file order, so a term listed twice keeps its later line, and file entries
  // replace lists added earlier for the same terms.
  std::unique_lock lock(state_->lock);
  for (auto& [term, synonyms] : entries) state_->synonyms.insert_or_assign(std::move(term), std::move(synonyms));
  return {};
}

Result<std::string> QueryRewriter::rewrite(const std::string& query) const {
  const State& s = *state_;
  std::shared_lock lock(s.lock);
  const std::vector<std::string> tokens = tokenize(query);
  // A query with no tokens, such as one of punctuation only, comes back unchanged rather than
  // empty.
  if (tokens.empty()) return query;
  std::vector<std::string> words;
  words.reserve(tokens.size() * 2);
  for (const std::string& token : tokens) {
    words.push_back(token);
    const std::string lower = to_lower(token);
    if (s.config.expand_stems) {
      std::string stem = simple_stem(lower);
      // The stem is taken from the lowercased token while the token itself keeps its case.
      // Example: "Running shoes" becomes "Running runn shoes shoe".
      if (stem != lower && stem.size() > 1) words.push_back(std::move(stem));
    }
    if (s.config.expand_synonyms) {
      if (const auto it = s.synonyms.find(lower); it != s.synonyms.end()) {
        // Takes at most max_synonyms entries from the front of the stored list, in order; a limit
        // of 0 adds none.
        const std::size_t n = std::min<std::uint64_t>(s.config.max_synonyms, it->second.size());
        for (std::size_t i = 0; i < n; ++i) words.push_back(it->second[i]);
      }
    }
  }
  std::string out;
  // The output rebuilds spacing from tokens alone, so the query's punctuation and original spacing
  // are lost even when nothing is expanded.
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(words[i]);
  }
  return out;
}

}  // namespace zel::hybrid
