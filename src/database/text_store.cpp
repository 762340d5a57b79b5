#include "database/text_store.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "core/checksum.hpp"

namespace zel::detail {
namespace {

constexpr char MAGIC[4] = {'Z', 'T', 'X', 'T'};
constexpr std::uint32_t VERSION = 1;
constexpr std::uint8_t PUT = 1;
constexpr std::uint8_t REMOVE = 2;
constexpr std::uint64_t PUT_OVERHEAD = 1 + 8 + 4;
// Magic, version, k1, b, min_term_length, stemming, case, analyzer, spare.
constexpr std::uint64_t HEADER_SIZE = 4 + 4 + 4 + 4 + 8 + 4;

template <class T>
void append_pod(std::string& out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}

std::string header_of(const hybrid::BM25Config& config) {
  std::string out(MAGIC, sizeof MAGIC);
  append_pod(out, VERSION);
  append_pod(out, config.k1);
  append_pod(out, config.b);
  append_pod(out, static_cast<std::uint64_t>(config.min_term_length));
  append_pod(out, static_cast<std::uint8_t>(config.use_stemming));
  append_pod(out, static_cast<std::uint8_t>(config.case_sensitive));
  append_pod(out, static_cast<std::uint8_t>(config.analyzer));
  append_pod(out, std::uint8_t{0});
  return out;
}

void append_put(std::string& out, std::uint64_t id, std::string_view text) {
  out.push_back(static_cast<char>(PUT));
  append_pod(out, id);
  append_pod(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

// Reads little-endian values off the front of a byte range; every read
// fails once the bytes run out, so a cut or hostile file stops at once.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : rest_(bytes) {}
  template <class T>
  bool read(T& value) {
    if (rest_.size() < sizeof(T)) return false;
    std::memcpy(&value, rest_.data(), sizeof(T));
    rest_.remove_prefix(sizeof(T));
    return true;
  }
  bool take(std::uint64_t n, std::string_view& out) {
    if (rest_.size() < n) return false;
    out = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return true;
  }
  bool done() const { return rest_.empty(); }
  std::size_t left() const { return rest_.size(); }

 private:
  std::string_view rest_;
};

std::optional<hybrid::BM25Config> parse_header(Cursor& in) {
  char magic[4];
  std::uint32_t version = 0;
  hybrid::BM25Config config;
  std::uint64_t min_term_length = 0;
  std::uint8_t stemming = 0, case_sensitive = 0, analyzer = 0, spare = 0;
  for (char& c : magic)
    if (!in.read(c)) return std::nullopt;
  if (std::memcmp(magic, MAGIC, sizeof MAGIC) != 0 || !in.read(version) || version != VERSION ||
      !in.read(config.k1) || !in.read(config.b) || !in.read(min_term_length) || !in.read(stemming) ||
      !in.read(case_sensitive) || !in.read(analyzer) || !in.read(spare))
    return std::nullopt;
  // An analyzer this build does not know would index the texts otherwise
  // than they were written for: damage, as far as this build can tell.
  if (stemming > 1 || case_sensitive > 1 || spare != 0) return std::nullopt;
  const auto known = hybrid::analyzer_from_name(hybrid::analyzer_name(static_cast<hybrid::Analyzer>(analyzer)));
  if (!known || static_cast<std::uint8_t>(*known) != analyzer) return std::nullopt;
  config.analyzer = *known;
  config.min_term_length = min_term_length;
  config.use_stemming = stemming == 1;
  config.case_sensitive = case_sensitive == 1;
  // Settings no writer stores would rank by NaN or infinity, silently.
  if (!usable_words_config(config)) return std::nullopt;
  return config;
}

}  // namespace

bool usable_words_config(const hybrid::BM25Config& config) {
  return std::isfinite(config.k1) && config.k1 >= 0.0f && config.k1 <= 100.0f && std::isfinite(config.b) &&
         config.b >= 0.0f && config.b <= 1.0f && config.min_term_length <= 1024;
}

TextStore::TextStore(const hybrid::BM25Config& config)
    : config_(config), words_(config), header_bytes_(HEADER_SIZE) {}

Result<TextStore> TextStore::load(std::string_view bytes, const io::FileDigest& committed, bool checked,
                                  const std::filesystem::path& file) {
  if (committed.size > bytes.size()) return fail(ErrorCode::InvalidFormat, msg::checksum_mismatch(file.string()));
  const std::string_view commit = bytes.substr(0, committed.size);
  if (!checked && checksum::xxh3_64(commit) != committed.checksum)
    return fail(ErrorCode::InvalidFormat, msg::checksum_mismatch(file.string()));
  const auto damaged = [&] { return fail(ErrorCode::InvalidFormat, msg::damaged_texts_file(file.string())); };
  Cursor in(commit);
  const auto config = parse_header(in);
  if (!config) return damaged();
  TextStore store(*config);
  // The log's last put of each id, unless a removal followed it; indexed
  // afterwards in file order, so no text is analysed only to be dropped.
  std::unordered_map<std::uint64_t, std::string_view> last;
  std::vector<std::uint64_t> order;
  while (!in.done()) {
    std::uint8_t kind = 0;
    std::uint64_t id = 0;
    if (!in.read(kind) || !in.read(id)) return damaged();
    if (kind == REMOVE) {
      last.erase(id);
      continue;
    }
    std::uint32_t length = 0;
    std::string_view text;
    if (kind != PUT || !in.read(length) || !in.take(length, text)) return damaged();
    if (last.insert_or_assign(id, text).second) order.push_back(id);
  }
  for (const std::uint64_t id : order) {
    const auto it = last.find(id);
    if (it == last.end() || store.contains(id)) continue;
    store.index(id, std::string(it->second));
  }
  store.changed_ = false;
  return store;
}

Result<void> TextStore::open_for_writing(const std::filesystem::path& file, std::optional<std::uint64_t> committed_size,
                                         FileSystem* fs) {
  file_ = file;
  fs_ = fs;
  const bool fresh = !committed_size.has_value();
  // A file no commit names holds nothing: it starts again from its header.
  ZEL_ASSIGN_OR_RETURN(appends_, io::AppendFile::open(file, committed_size.value_or(0), fs));
  if (!fresh) return {};
  if (size() > 0) {
    // Texts that came from elsewhere (an older layout): the first commit writes them all.
    rewrite_ = changed_ = true;
    return {};
  }
  return appends_.append(header_of(config_));
}

void TextStore::index(std::uint64_t id, std::string text) {
  live_entry_bytes_ += PUT_OVERHEAD + text.size();
  if (!words_.add_document(id, std::move(text))) wordless_.emplace(id, std::move(text));
}

Result<void> TextStore::put(std::span<const std::uint64_t> ids, std::span<const std::string> texts) {
  if (ids.size() != texts.size()) return fail(ErrorCode::InvalidArgument, msg::TEXTS_IDS_SIZE);
  std::string entries;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i].size() >= std::numeric_limits<std::uint32_t>::max())
      return fail(ErrorCode::InvalidArgument, msg::TEXT_TOO_LONG);
    append_put(entries, ids[i], texts[i]);
  }
  if (appends_.is_open() && !rewrite_) ZEL_TRY(appends_.append(entries));
  // In the file: now in memory. A replaced text's old entry is dead (the
  // file's later put wins when it is read again).
  for (std::size_t i = 0; i < texts.size(); ++i) {
    forget(ids[i]);
    index(ids[i], texts[i]);
  }
  changed_ = changed_ || !texts.empty();
  return {};
}

bool TextStore::forget(std::uint64_t id) {
  std::optional<std::uint64_t> length;
  if (const auto it = wordless_.find(id); it != wordless_.end()) {
    length = it->second.size();
    wordless_.erase(it);
  } else if (words_.contains(id)) {
    length = words_.text(id)->size();
    (void)words_.remove_document(id);
  }
  if (!length) return false;
  live_entry_bytes_ -= PUT_OVERHEAD + *length;
  return true;
}

void TextStore::remove(std::uint64_t id) {
  if (!forget(id)) return;
  changed_ = true;
  if (!appends_.is_open() || rewrite_) return;
  std::string entry(1, static_cast<char>(REMOVE));
  append_pod(entry, id);
  if (!appends_.append(entry)) rewrite_ = true;
}

bool TextStore::contains(std::uint64_t id) const { return wordless_.contains(id) || words_.contains(id); }

std::optional<std::string> TextStore::text(std::uint64_t id) const {
  if (const auto it = wordless_.find(id); it != wordless_.end()) return it->second;
  return words_.text(id);
}

std::vector<std::uint64_t> TextStore::ids() const {
  std::vector<std::uint64_t> out = words_.ids();
  for (const auto& [id, text] : wordless_) out.push_back(id);
  return out;
}

void TextStore::write_all(io::AtomicFile& out) const {
  out.write(header_of(config_));
  std::string entry;
  for (const std::uint64_t id : ids()) {
    entry.clear();
    append_put(entry, id, *text(id));
    out.write(entry);
  }
}

Result<io::FileDigest> TextStore::prepare_commit(const std::filesystem::path& pending, bool* rewritten) {
  // Dead entries past the live ones, and not too few to bother: written afresh.
  constexpr std::uint64_t SMALL = std::uint64_t{1} << 20;
  *rewritten = rewrite_ || !appends_.is_open() ||
               (appends_.size() > SMALL && appends_.size() > 2 * live_bytes());
  if (!*rewritten) {
    ZEL_TRY(appends_.sync());
    return appends_.digest();
  }
  ZEL_ASSIGN_OR_RETURN(io::AtomicFile out,
                       io::AtomicFile::create(pending, msg::failed_to_open_for_writing(pending.string()), fs_));
  out.start_digest();
  write_all(out);
  const io::FileDigest digest = out.digest();
  // The directory is synced by the commit before the manifest names it.
  ZEL_TRY(out.commit(false));
  return digest;
}

Result<void> TextStore::committed(bool rewritten, bool in_place) {
  changed_ = false;
  if (!rewritten) return {};
  if (!in_place) {
    // The committed file is still under its pending name: nothing may be
    // appended to the old one, and the next commit writes it whole again.
    rewrite_ = true;
    appends_ = io::AppendFile{};
    return {};
  }
  // The appends go on at the end of the file now in place.
  rewrite_ = false;
  auto reopened = io::AppendFile::open(file_, std::nullopt, fs_);
  if (!reopened) {
    rewrite_ = true;  // kept in memory; the next commit writes the file again
    appends_ = io::AppendFile{};
    return fail(std::move(reopened).error());
  }
  appends_ = std::move(*reopened);
  return {};
}

void TextStore::reanalyse(const hybrid::BM25Config& config) {
  TextStore fresh(config);
  for (const std::uint64_t id : ids()) fresh.index(id, *text(id));
  config_ = config;
  words_ = std::move(fresh.words_);
  wordless_ = std::move(fresh.wordless_);
  live_entry_bytes_ = fresh.live_entry_bytes_;
  rewrite_ = true;
  changed_ = true;
}

}  // namespace zel::detail
