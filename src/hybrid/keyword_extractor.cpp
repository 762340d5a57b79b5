/*
 * Learns how many documents contain each word and uses those counts to score the words of a new
 * text by TF-IDF and position. train builds a fresh table outside the lock and swaps it in under
 * an exclusive lock. extract and save hold a shared lock, so extractions and saves can run
 * together. save writes the configuration, counts and table as line-oriented text through an
 * atomic file, and load parses that format back into a new extractor. Until the extractor is
 * trained, extract scores by raw term frequency alone.
 */
#include "zel/keyword_extractor.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <locale>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/file_io.hpp"
#include "hybrid/text_file.hpp"
#include "zel/text_analysis.hpp"

namespace zel::hybrid {
namespace {

constexpr std::string_view MAGIC = "KEYWORD_EXTRACTOR_V1";
constexpr std::string_view TABLE_START = "DOCUMENT_FREQUENCY_START";
constexpr std::string_view TABLE_END = "DOCUMENT_FREQUENCY_END";

// Expects a lowercased word; every caller lowercases first. A candidate has at least two bytes and
// is not a stop word.
bool is_candidate(const std::string& word) { return word.size() >= 2 && !is_stop_word(word); }

}  // namespace

struct KeywordExtractor::State {
  // Shared by extract and save; exclusive while train installs a table.
  mutable std::shared_mutex lock;
  KeywordConfig config;
  std::unordered_map<std::string, std::uint32_t> document_frequencies;
  // Number of documents passed to the last train, the N in extract's IDF formula.
  std::uint64_t total_documents = 0;
  bool trained = false;
};

KeywordExtractor::KeywordExtractor(const KeywordConfig& config) : state_(std::make_unique<State>()) {
  state_->config = config;
}
KeywordExtractor::~KeywordExtractor() = default;
KeywordExtractor::KeywordExtractor(KeywordExtractor&&) noexcept = default;
KeywordExtractor& KeywordExtractor::operator=(KeywordExtractor&&) noexcept = default;

Result<void> KeywordExtractor::train(const std::vector<std::string>& documents) {
  State& s = *state_;
  // Counted without the lock; only the swap excludes readers.
  std::unordered_map<std::string, std::uint32_t> document_frequencies;
  std::unordered_set<std::string> seen;
  for (const std::string& text : documents) {
    // The set makes each word count once per document however often it occurs. For example, "cat
    // cat dog" adds 1 to cat and 1 to dog.
    seen.clear();
    for (const std::string& token : tokenize(text)) {
      std::string word = to_lower(token);
      if (is_candidate(word)) seen.insert(std::move(word));
    }
    for (const std::string& word : seen) document_frequencies[word] += 1;
  }
  // The lock is declared after the local map, so it is released before the old table, now swapped
  // into that map, is destroyed.
  std::unique_lock lock(s.lock);
  s.document_frequencies.swap(document_frequencies);
  // Each call replaces the whole table rather than adding to it; an empty document list leaves an
  // empty table with trained set.
  s.total_documents = documents.size();
  s.trained = true;
  return {};
}

Result<std::vector<Keyword>> KeywordExtractor::extract(const std::string& text) const {
  const State& s = *state_;
  std::shared_lock lock(s.lock);
  std::vector<Keyword> keywords;
  const std::vector<std::string> tokens = tokenize(text);
  std::unordered_map<std::string, Keyword> found;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    std::string word = to_lower(tokens[i]);
    if (!is_candidate(word)) continue;
    // frequency counts occurrences, and positions records token indices in increasing order, so
    // positions.front() is the first occurrence. The indices count every token, including stop
    // words.
    Keyword& k = found[word];
    k.frequency += 1;
    k.positions.push_back(i);
  }

  const bool use_idf = s.config.use_tfidf && s.trained;
  for (auto& [word, k] : found) {
    const float tf = static_cast<float>(k.frequency);
    float score = tf;
    if (use_idf) {
      // A word absent from the table keeps its plain term-frequency score.
      if (const auto df = s.document_frequencies.find(word); df != s.document_frequencies.end()) {
        // Counts are summed as integers; quotient and logarithm in float.
        const auto n1 = static_cast<float>(s.total_documents + 1);
        const auto df1 = static_cast<float>(std::uint64_t{df->second} + 1);
        // Example: with 9 training documents and a df of 4, the score is tf * (ln(10/5) + 1),
        // about tf * 1.69. A word found in every document gets factor 1.
        score = tf * (std::log(n1 / df1) + 1.0f);
      }
    }
    if (s.config.use_position_weight) {
      const float p = static_cast<float>(k.positions.front());
      // Earlier words weigh more: a first occurrence at token 0 doubles the score, at token 10
      // multiplies it by 1.5, and the factor falls toward 1 further on.
      score = score * (1.0f + 1.0f / (1.0f + p / 10.0f));
    }
    // The min_score filter runs before the max_keywords cut, so fewer keywords than the limit can
    // come back.
    if (score >= s.config.min_score) {
      k.term = word;
      k.score = score;
      keywords.push_back(std::move(k));
    }
  }
  const auto by_score = [](const Keyword& a, const Keyword& b) {
    return detail::score_greater(a.score, b.score);
  };
  const auto keep = static_cast<std::size_t>(
      std::min<std::uint64_t>(s.config.max_keywords, keywords.size()));
  // Only the kept prefix is ordered; among tied scores at the boundary, which words survive is
  // unspecified.
  std::partial_sort(keywords.begin(), keywords.begin() + static_cast<std::ptrdiff_t>(keep),
                    keywords.end(), by_score);
  keywords.resize(keep);
  return keywords;
}

Result<void> KeywordExtractor::save(const std::string& path) const {
  const State& s = *state_;
  std::shared_lock lock(s.lock);
  ZEL_ASSIGN_OR_RETURN(io::AtomicFile file,
                       io::AtomicFile::create(path, msg::failed_to_open_for_writing(path)));
  std::ostringstream out;
  // The classic locale writes numbers without grouping separators, matching the classic locale
  // load parses the table with.
  out.imbue(std::locale::classic());
  out << MAGIC << '\n'
      << "max_keywords=" << s.config.max_keywords << '\n'
      << "min_score=" << s.config.min_score << '\n'
      << "use_tfidf=" << (s.config.use_tfidf ? '1' : '0') << '\n'
      << "use_position_weight=" << (s.config.use_position_weight ? '1' : '0') << '\n'
      << "total_documents=" << s.total_documents << '\n'
      << "trained=" << (s.trained ? '1' : '0') << '\n'
      << TABLE_START << '\n';
  // One line per word: the word, a tab, then its count, in the map's unspecified order. Trained
  // words come from tokenize and hold only letters, digits, '-' and '_', so load's >> splits each
  // line cleanly.
  for (const auto& [word, df] : s.document_frequencies) out << word << '\t' << df << '\n';
  out << TABLE_END << '\n';
  // The whole file is built in memory and written in one call; commit's result is the call's
  // result.
  file.write(out.view());
  return file.commit();
}

Result<KeywordExtractor> KeywordExtractor::load(const std::string& path) {
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in) return fail(ErrorCode::IoError, msg::failed_to_open_for_reading(path));
  std::string line;
  if (!std::getline(in, line) || line != MAGIC) {
    return fail(ErrorCode::InvalidData, msg::INVALID_KEYWORD_FILE);
  }
  const detail::Header header = detail::read_header(in, TABLE_START);
  KeywordConfig config;
  header.read("max_keywords", config.max_keywords);
  header.read("min_score", config.min_score);
  header.read("use_tfidf", config.use_tfidf);
  header.read("use_position_weight", config.use_position_weight);
  // The configuration goes through the constructor. The counts and trained flag are set directly
  // on the new state without the lock, since nothing else can reach the object yet.
  KeywordExtractor extractor(config);
  State& s = *extractor.state_;
  header.read("total_documents", s.total_documents);
  header.read("trained", s.trained);

  std::istringstream fields;
  fields.imbue(std::locale::classic());
  std::string word;
  // Lines that do not parse as a word and a count are skipped, and a repeated word keeps its last
  // count. Without TABLE_END the table is read to the end of the file.
  while (std::getline(in, line)) {
    if (line == TABLE_END) break;
    // clear resets the fail and eof flags left by the previous line before str reloads the stream.
    fields.clear();
    fields.str(line);
    std::uint32_t df = 0;
    if (fields >> word >> df) s.document_frequencies.insert_or_assign(word, df);
  }
  return extractor;
}

}  // namespace zel::hybrid
