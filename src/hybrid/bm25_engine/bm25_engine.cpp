#include "zel/bm25_engine.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <locale>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/checksum.hpp"
#include "core/file_io.hpp"
#include "hybrid/text_file.hpp"
#include "logging/logger.hpp"
#include "zel/text_analysis.hpp"

namespace zel::hybrid {
namespace {

// Version 1 escapes only line feeds, so a text holding a backslash followed
// by 'n' cannot be told from one holding a line feed. Version 2 also escapes
// backslashes and ends in a checksum line; it is written only when version 1
// cannot hold the texts exactly or a checksum is asked for, so every other
// file keeps the bytes older builds wrote and read.
constexpr std::string_view MAGIC = "BM25_ENGINE_V1";
constexpr std::string_view MAGIC_V2 = "BM25_ENGINE_V2";
constexpr std::string_view CHECKSUM_KEY = "checksum=";
constexpr std::size_t CHECKSUM_DIGITS = 16;
constexpr std::string_view DOCUMENTS_START = "DOCUMENTS_START";
constexpr std::string_view DOCUMENTS_END = "DOCUMENTS_END";
constexpr std::string_view LOG_SOURCE = "src/hybrid/bm25_engine";

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

struct Posting {
  std::uint32_t slot;  // index into State::docs
  std::uint32_t frequency;
};

// Terms are interned: the posting list of a term is found once per query
// term, and documents refer to their terms by number.
struct TermEntry {
  std::string text;
  std::vector<Posting> postings;  // in the order documents were added
};

struct Document {
  std::uint64_t id = 0;
  std::string content;  // as passed to add, unchanged
  // (term number, frequency), in byte-wise order of the term text.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> terms;
  std::uint64_t length = 0;  // analysed terms, duplicates included
};

// The inverse document frequency of a term held by `df` of `n` documents.
double idf(std::uint64_t n, std::uint64_t df) {
  return std::log((static_cast<double>(n - df) + 0.5) / (static_cast<double>(df) + 0.5) + 1.0);
}

void append_number(std::string& out, std::uint64_t value) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out.append(buf, end);
}

// The content as a document line holds it.
void append_escaped(std::string& out, std::string_view content, bool escape_backslashes) {
  for (const char c : content) {
    if (c == '\n') {
      out.append("\\n");
    } else if (c == '\\' && escape_backslashes) {
      out.append("\\\\");
    } else {
      out.push_back(c);
    }
  }
}

// Undoes append_escaped. Version 1 turns every backslash-n into a line feed
// and keeps other backslashes; version 2 accepts only the two escapes it
// writes. False for anything else.
bool unescape(std::string_view line, bool version_2, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    const char next = i + 1 < line.size() ? line[i + 1] : '\0';  // '\0': neither escape
    if (c != '\\') {
      out.push_back(c);
    } else if (next == 'n') {
      out.push_back('\n');
      ++i;
    } else if (!version_2) {
      out.push_back(c);
    } else if (next == '\\') {
      out.push_back('\\');
      ++i;
    } else {
      return false;
    }
  }
  return true;
}

// The line that ends a version 2 file.
std::string checksum_line(std::uint64_t sum) {
  char digits[CHECKSUM_DIGITS + 1];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(sum));
  std::string line(CHECKSUM_KEY);
  line.append(digits, CHECKSUM_DIGITS).push_back('\n');
  return line;
}

// Verifies and strips the checksum line of a version 2 file, leaving the
// bytes it covers.
Result<void> strip_checksum_line(std::string& text) {
  const std::size_t line_size = CHECKSUM_KEY.size() + CHECKSUM_DIGITS + 1;
  // Without its checksum line the file is not version 2 at all.
  const auto not_version_2 = [] { return fail(ErrorCode::InvalidData, std::string(msg::INVALID_BM25_FILE)); };
  if (text.size() <= line_size) return not_version_2();
  const std::size_t start = text.size() - line_size;
  const char* digits = text.data() + start + CHECKSUM_KEY.size();
  std::uint64_t stored = 0;
  const auto [end, ec] = std::from_chars(digits, digits + CHECKSUM_DIGITS, stored, 16);
  if (text[start - 1] != '\n' || text.compare(start, CHECKSUM_KEY.size(), CHECKSUM_KEY) != 0 ||
      ec != std::errc() || end != digits + CHECKSUM_DIGITS || text.back() != '\n') {
    return not_version_2();
  }
  if (checksum::xxh3_64(text.data(), start) != stored) {
    return fail(ErrorCode::InvalidData, msg::invalid_bm25_file(msg::CHECKSUM_MISMATCH));
  }
  text.resize(start);
  return {};
}

// A whole decimal number, nothing else.
bool parse_count(std::string_view text, std::uint64_t& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

struct BM25Engine::State {
  // Shared by search, the counters and save; exclusive for the writes.
  mutable std::shared_mutex lock;
  BM25Config config;
  // Documents live in slots so that postings can name them by a dense number;
  // a removed document's slot is reused.
  std::vector<Document> docs;
  std::vector<float> length_times_b;  // per slot: length · b in single precision
  std::vector<std::uint32_t> free_slots;
  std::unordered_map<std::uint64_t, std::uint32_t> slot_of;  // id -> slot
  std::vector<TermEntry> terms;
  std::vector<std::uint32_t> free_terms;
  std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> term_of;
  std::uint64_t total_documents = 0;
  std::uint64_t total_terms = 0;
  double avg_doc_length = 0.0;

  void recompute_average() {
    avg_doc_length = total_documents == 0 ? 0.0
                                          : static_cast<double>(total_terms) /
                                                static_cast<double>(total_documents);
  }

  std::uint32_t intern(std::string_view text) {
    if (const auto it = term_of.find(text); it != term_of.end()) return it->second;
    std::uint32_t number;
    if (!free_terms.empty()) {
      number = free_terms.back();
      free_terms.pop_back();
      terms[number].text.assign(text);
    } else {
      number = static_cast<std::uint32_t>(terms.size());
      terms.push_back(TermEntry{std::string(text), {}});
    }
    term_of.emplace(std::string(text), number);
    return number;
  }
};

BM25Engine::BM25Engine(const BM25Config& config) : state_(std::make_unique<State>()) {
  state_->config = config;
}
BM25Engine::~BM25Engine() = default;
BM25Engine::BM25Engine(BM25Engine&&) noexcept = default;
BM25Engine& BM25Engine::operator=(BM25Engine&&) noexcept = default;

Result<void> BM25Engine::add_document(std::uint64_t id, const std::string& content) {
  std::unique_lock lock(state_->lock);
  return add_unlocked(id, content);
}

Result<void> BM25Engine::add_document(std::uint64_t id, std::string&& content) {
  std::unique_lock lock(state_->lock);
  return add_unlocked(id, content, &content);
}

Result<void> BM25Engine::add_unlocked(std::uint64_t id, const std::string& content, std::string* take) {
  State& s = *state_;
  if (s.slot_of.contains(id)) return fail(ErrorCode::InvalidData, std::string(msg::DOCUMENT_EXISTS));
  const std::vector<std::string> analysed = analyze(content, s.config);
  if (analysed.empty()) {
    return fail(ErrorCode::InvalidData, std::string(msg::NO_VALID_TERMS_IN_DOCUMENT));
  }

  // Sorting groups equal terms and yields the byte-wise order in which the
  // postings are appended.
  std::vector<std::string_view> sorted(analysed.begin(), analysed.end());
  std::sort(sorted.begin(), sorted.end());

  std::uint32_t slot;
  if (!s.free_slots.empty()) {
    slot = s.free_slots.back();
    s.free_slots.pop_back();
  } else {
    slot = static_cast<std::uint32_t>(s.docs.size());
    s.docs.emplace_back();
    s.length_times_b.push_back(0.0f);
  }
  Document& doc = s.docs[slot];
  doc.id = id;
  if (take != nullptr) {
    doc.content = std::move(*take);
  } else {
    doc.content = content;
  }
  doc.length = analysed.size();
  doc.terms.clear();
  for (std::size_t i = 0; i < sorted.size();) {
    std::size_t j = i + 1;
    while (j < sorted.size() && sorted[j] == sorted[i]) ++j;
    const auto frequency = static_cast<std::uint32_t>(j - i);
    const std::uint32_t number = s.intern(sorted[i]);
    s.terms[number].postings.push_back(Posting{slot, frequency});
    doc.terms.emplace_back(number, frequency);
    i = j;
  }
  s.length_times_b[slot] = static_cast<float>(doc.length) * s.config.b;
  s.slot_of.emplace(id, slot);
  s.total_documents += 1;
  s.total_terms += doc.length;
  s.recompute_average();
  return {};
}

Result<void> BM25Engine::remove_document(std::uint64_t id) {
  std::unique_lock lock(state_->lock);
  return remove_unlocked(id);
}

Result<void> BM25Engine::remove_unlocked(std::uint64_t id) {
  State& s = *state_;
  const auto found = s.slot_of.find(id);
  if (found == s.slot_of.end()) return fail(ErrorCode::NotFound, msg::document_not_found(id));
  const std::uint32_t slot = found->second;
  Document& doc = s.docs[slot];
  for (const auto& [number, frequency] : doc.terms) {
    TermEntry& term = s.terms[number];
    std::erase_if(term.postings, [slot](const Posting& p) { return p.slot == slot; });
    if (term.postings.empty()) {
      s.term_of.erase(term.text);
      term.text.clear();
      term.postings.shrink_to_fit();
      s.free_terms.push_back(number);
    }
  }
  s.total_terms -= doc.length;
  doc = Document{};
  s.slot_of.erase(found);
  s.free_slots.push_back(slot);
  s.total_documents -= 1;
  s.recompute_average();
  return {};
}

Result<void> BM25Engine::update_document(std::uint64_t id, const std::string& content) {
  std::unique_lock lock(state_->lock);
  (void)remove_unlocked(id);  // an absent id is not an error here
  return add_unlocked(id, content);
}

Result<std::vector<BM25Result>> BM25Engine::search(const std::string& query, std::uint64_t k,
                                                   float min_score) const {
  std::shared_lock lock(state_->lock);
  return search_locked(query, k, min_score, nullptr);
}

Result<std::vector<BM25Result>> BM25Engine::search(const std::string& query, std::uint64_t k, float min_score,
                                                   std::span<const std::uint64_t> allowed) const {
  const State& s = *state_;
  std::shared_lock lock(s.lock);
  std::vector<bool> allowed_slots(s.docs.size(), false);
  for (const std::uint64_t id : allowed) {
    if (const auto it = s.slot_of.find(id); it != s.slot_of.end()) allowed_slots[it->second] = true;
  }
  return search_locked(query, k, min_score, &allowed_slots);
}

std::vector<std::pair<std::string, float>> BM25Engine::term_weights(const std::string& query) const {
  const State& s = *state_;
  std::shared_lock lock(s.lock);
  std::vector<std::pair<std::string, float>> out;
  if (s.total_documents == 0) return out;
  for (std::string& term : analyze(query, s.config)) {
    const auto found = s.term_of.find(term);
    const std::uint64_t df = found == s.term_of.end() ? 1 : s.terms[found->second].postings.size();
    out.emplace_back(std::move(term), static_cast<float>(idf(s.total_documents, df)));
  }
  return out;
}

const BM25Config& BM25Engine::config() const { return state_->config; }

bool BM25Engine::contains(std::uint64_t id) const {
  std::shared_lock lock(state_->lock);
  return state_->slot_of.contains(id);
}

std::vector<std::uint64_t> BM25Engine::ids() const {
  const State& s = *state_;
  std::shared_lock lock(s.lock);
  std::vector<std::uint64_t> out;
  out.reserve(s.slot_of.size());
  for (const auto& [id, slot] : s.slot_of) out.push_back(id);
  return out;
}

std::optional<std::string> BM25Engine::text(std::uint64_t id) const {
  const State& s = *state_;
  std::shared_lock lock(s.lock);
  const auto it = s.slot_of.find(id);
  if (it == s.slot_of.end()) return std::nullopt;
  return s.docs[it->second].content;
}

Result<std::vector<BM25Result>> BM25Engine::search_locked(const std::string& query, std::uint64_t k,
                                                          float min_score,
                                                          const std::vector<bool>* allowed) const {
  const State& s = *state_;
  std::vector<BM25Result> results;
  if (s.total_documents == 0) return results;
  const std::vector<std::string> query_terms = analyze(query, s.config);
  if (query_terms.empty()) {
    return fail(ErrorCode::InvalidArgument, std::string(msg::NO_VALID_TERMS_IN_QUERY));
  }

  const std::size_t slots = s.docs.size();
  std::vector<float> scores(slots, 0.0f);
  std::vector<std::uint32_t> touched;
  // Which query-term occurrences matched each document: a bit per occurrence
  // for ordinary queries, a list per document for very long ones. Strings
  // are only built for the documents that are returned.
  const bool use_mask = query_terms.size() <= 64;
  std::vector<std::uint64_t> mask;
  std::vector<std::vector<std::uint32_t>> hits;
  if (use_mask) {
    mask.assign(slots, 0);
  } else {
    hits.resize(slots);
  }

  const double k1 = s.config.k1;
  const double b = s.config.b;
  const double avgdl = s.avg_doc_length;
  const auto n = s.total_documents;
  for (std::size_t q = 0; q < query_terms.size(); ++q) {
    const auto found = s.term_of.find(query_terms[q]);
    if (found == s.term_of.end()) continue;
    const std::vector<Posting>& postings = s.terms[found->second].postings;
    const double term_idf = idf(n, postings.size());
    for (const Posting& p : postings) {
      const double tf = p.frequency;
      const double norm = 1.0 - b + static_cast<double>(s.length_times_b[p.slot]) / avgdl;
      const double contribution = (k1 + 1.0) * tf / (tf + k1 * norm) * term_idf;
      scores[p.slot] += contribution;  // rounded to float after each addition
      bool first;
      if (use_mask) {
        first = mask[p.slot] == 0;
        mask[p.slot] |= std::uint64_t{1} << q;
      } else {
        first = hits[p.slot].empty();
        hits[p.slot].push_back(static_cast<std::uint32_t>(q));
      }
      if (first) touched.push_back(p.slot);
    }
  }

  std::vector<std::pair<float, std::uint32_t>> kept;
  for (const std::uint32_t slot : touched) {
    if (allowed != nullptr && !(*allowed)[slot]) continue;
    if (scores[slot] >= min_score) kept.emplace_back(scores[slot], slot);
  }
  const auto by_score = [](const auto& x, const auto& y) {
    return detail::score_greater(x.first, y.first);
  };
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(k, kept.size()));
  std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(keep), kept.end(),
                    by_score);
  kept.resize(keep);

  results.reserve(keep);
  for (const auto& [score, slot] : kept) {
    BM25Result& r = results.emplace_back();
    r.id = s.docs[slot].id;
    r.score = score;
    if (use_mask) {
      for (std::uint64_t bits = mask[slot]; bits != 0; bits &= bits - 1) {
        r.matched_terms.push_back(query_terms[static_cast<std::size_t>(std::countr_zero(bits))]);
      }
    } else {
      for (const std::uint32_t q : hits[slot]) r.matched_terms.push_back(query_terms[q]);
    }
  }
  return results;
}

std::uint64_t BM25Engine::document_count() const {
  std::shared_lock lock(state_->lock);
  return state_->total_documents;
}
std::uint64_t BM25Engine::term_count() const {
  std::shared_lock lock(state_->lock);
  return state_->term_of.size();
}
float BM25Engine::average_document_length() const {
  std::shared_lock lock(state_->lock);
  return static_cast<float>(state_->avg_doc_length);
}

Result<void> BM25Engine::save(const std::string& path, const SaveOptions& options) const {
  const State& s = *state_;
  std::shared_lock lock(s.lock);
  ZEL_ASSIGN_OR_RETURN(io::AtomicFile file,
                       io::AtomicFile::create(path, msg::failed_to_open_for_writing(path)));
  const bool version_2 =
      options.checksum || std::any_of(s.docs.begin(), s.docs.end(), [](const Document& doc) {
        return doc.content.find("\\n") != std::string::npos;
      });
  if (version_2) file.start_checksum();
  std::string out;
  out.append(version_2 ? MAGIC_V2 : MAGIC).push_back('\n');
  out.append("k1=").append(detail::format_number(s.config.k1)).push_back('\n');
  out.append("b=").append(detail::format_number(s.config.b)).push_back('\n');
  out.append("min_term_length=");
  append_number(out, s.config.min_term_length);
  out.append("\nuse_stemming=").append(s.config.use_stemming ? "1" : "0");
  out.append("\ncase_sensitive=").append(s.config.case_sensitive ? "1" : "0");
  // Only when it is not the default, so that default files keep their bytes.
  if (s.config.analyzer != Analyzer::Ascii) out.append("\nanalyzer=").append(analyzer_name(s.config.analyzer));
  out.append("\ntotal_documents=");
  append_number(out, s.total_documents);
  out.append("\ntotal_terms=");
  append_number(out, s.total_terms);
  out.append("\navg_doc_length=").append(detail::format_number(s.avg_doc_length));
  out.append("\n").append(DOCUMENTS_START).push_back('\n');
  for (const Document& doc : s.docs) {
    if (doc.length == 0) continue;  // free slot
    append_number(out, doc.id);
    out.push_back('\t');
    append_number(out, doc.length);
    out.push_back('\t');
    append_escaped(out, doc.content, version_2);
    out.push_back('\n');
    if (out.size() >= (1u << 20)) {
      file.write(out);
      out.clear();
    }
  }
  out.append(DOCUMENTS_END).push_back('\n');
  file.write(out);
  if (version_2) file.write(checksum_line(file.checksum()));
  ZEL_TRY(file.commit());
  logging::Logger::instance().log(logging::LogLevel::INFO, "Saved BM25 engine to: " + path,
                                  LOG_SOURCE, __LINE__);
  return {};
}

Result<BM25Engine> BM25Engine::load(const std::string& path) {
  std::string text;
  {
    std::ifstream file(path, std::ios::in | std::ios::binary);
    if (!file) return fail(ErrorCode::IoError, msg::failed_to_open_for_reading(path));
    text.assign(std::istreambuf_iterator<char>(file), {});
    if (file.bad()) return fail(ErrorCode::IoError, msg::failed_to_open_for_reading(path));
  }
  const auto damaged = [](std::string_view detail) {
    return fail(ErrorCode::InvalidData, msg::invalid_bm25_file(detail));
  };
  const std::string_view first_line = std::string_view(text).substr(0, text.find('\n'));
  const bool version_2 = first_line == MAGIC_V2;
  if (first_line != MAGIC && !version_2) return fail(ErrorCode::InvalidData, std::string(msg::INVALID_BM25_FILE));
  // Before anything is parsed, so that damage reads as damage.
  if (version_2) ZEL_TRY(strip_checksum_line(text));
  std::istringstream in(std::move(text));
  std::string line;
  std::getline(in, line);

  // The numeric conversions may throw; nothing has been built yet.
  const detail::Header header = detail::read_header(in, DOCUMENTS_START);
  if (!in) return damaged(msg::MISSING_DOCUMENTS_START);
  BM25Config config;
  header.read("k1", config.k1);
  header.read("b", config.b);
  header.read("min_term_length", config.min_term_length);
  header.read("use_stemming", config.use_stemming);
  header.read("case_sensitive", config.case_sensitive);
  if (const auto* name = header.find("analyzer")) {
    const auto analyzer = analyzer_from_name(*name);
    if (!analyzer) return damaged(msg::unknown_analyzer(*name));
    config.analyzer = *analyzer;
  }
  // Every file save writes states its document count; a hand-written one may not.
  std::optional<std::uint64_t> stated_documents;
  if (const auto* v = header.find("total_documents")) {
    if (!parse_count(*v, stated_documents.emplace())) return damaged(msg::bad_total_documents(*v));
  }

  BM25Engine engine(config);
  std::istringstream fields;
  fields.imbue(std::locale::classic());
  std::string content;
  bool ended = false;
  while (std::getline(in, line)) {
    if (line == DOCUMENTS_END) {
      ended = true;
      break;
    }
    fields.clear();
    fields.str(line);
    std::uint64_t id = 0;
    std::uint64_t length = 0;
    if (!(fields >> id >> length)) continue;  // blank or stray line
    // Skip the one separator byte after the length; the rest is the content.
    std::size_t start = line.size();
    if (!fields.eof()) start = std::min(line.size(), static_cast<std::size_t>(fields.tellg()) + 1);
    if (!unescape(std::string_view(line).substr(start), version_2, content)) {
      return damaged(msg::bad_escape_in_document(id));
    }
    if (auto added = engine.add_document(id, content); !added) {
      return fail(ErrorCode::InvalidData, msg::failed_to_load_document(id, added.error().message));
    }
  }
  // A file cut short loses its last lines, the end marker first.
  if (!ended) return damaged(msg::MISSING_DOCUMENTS_END);
  if (stated_documents && *stated_documents != engine.document_count()) {
    return damaged(msg::total_documents_mismatch(*stated_documents, engine.document_count()));
  }
  // Lines after the end are ignored, but a checksum line there means a
  // version 2 file whose first line was damaged into version 1.
  while (std::getline(in, line)) {
    if (line.starts_with(CHECKSUM_KEY)) return damaged(msg::CHECKSUM_IN_VERSION_1);
  }
  logging::Logger::instance().log(logging::LogLevel::INFO, "Loaded BM25 engine from: " + path,
                                  LOG_SOURCE, __LINE__);
  return engine;
}

}  // namespace zel::hybrid
