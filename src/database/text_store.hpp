// Private to the library: the text of each record and the words index over
// them, kept by the database in "texts.bin" and committed with its other
// files.
//
// The file is a log: a header with the words' analysis settings, then one
// entry per change, appended as it is made (a put: kind 1, id u64, length
// u32, the bytes; a removal: kind 2, id u64; little-endian, no padding).
// Like the metadata file, a commit names a prefix of it in the manifest;
// what lies past that prefix belongs to no commit and the writer cuts it
// off when it opens. When removals have left more dead bytes than live ones
// a commit writes the file afresh instead (pending copy, then rename).
//
// The words index is not stored: it is built from the texts as they are
// loaded, so it always holds exactly the committed texts. A text with no
// word to index (blank, or only stop words) is kept, and found by no search.
//
// No lock: the database calls it under its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/file_io.hpp"
#include "zel/bm25_engine.hpp"
#include "zel/file_system.hpp"
#include "zel/result.hpp"

namespace zel::detail {

inline constexpr std::string_view TEXTS_FILE = "texts.bin";

// Whether the words may be ranked with `config`: k1 from 0 to 100, b from 0
// to 1, both finite, min_term_length at most 1024.
bool usable_words_config(const hybrid::BM25Config& config);

class TextStore {
 public:
  // An empty store whose words are analysed as `config` says. Writes
  // nothing until open_for_writing.
  explicit TextStore(const hybrid::BM25Config& config = {});

  // Builds the store from `bytes`, a file's content of which the first
  // `committed.size` bytes are the commit; they are checked against
  // `committed.checksum` in the same pass unless `checked` says the caller
  // has. InvalidFormat "Checksum mismatch in file: <file>" or "Damaged texts
  // file: <file>" (a checksum that matches bytes that do not parse: written
  // by a newer version or by something else).
  static Result<TextStore> load(std::string_view bytes, const io::FileDigest& committed, bool checked,
                                const std::filesystem::path& file);

  // The writer's side: `file` opened for appending and cut to its first
  // `committed_size` bytes (a new file gets its header). Appends, syncs and
  // renames are asked of `fs` first. IoError (with the cause) when it
  // cannot be opened.
  Result<void> open_for_writing(const std::filesystem::path& file, std::optional<std::uint64_t> committed_size,
                                FileSystem* fs);

  // Stores `texts[i]` under `ids[i]` (replacing what an id had), appended
  // to the file in one write. InvalidArgument for a text of 4 GiB or more;
  // IoError (with the cause) when the append fails: then nothing of the
  // batch is kept.
  Result<void> put(std::span<const std::uint64_t> ids, std::span<const std::string> texts);
  // Forgets `id` (nothing when it has no text). Never fails: a removal the
  // file could not take makes the next commit write the file afresh.
  void remove(std::uint64_t id);

  bool contains(std::uint64_t id) const;
  std::optional<std::string> text(std::uint64_t id) const;
  // Texts held, those with words and those without.
  std::uint64_t size() const { return words_.document_count() + wordless_.size(); }
  const hybrid::BM25Engine& words() const { return words_; }
  const hybrid::BM25Config& config() const { return config_; }
  // The ids of every text, in no defined order.
  std::vector<std::uint64_t> ids() const;

  // Whether anything changed since the last commit.
  bool changed() const { return changed_; }
  // Makes the file ready for a commit and returns what the manifest names:
  // the appended file, synced; or, when it is better written afresh, the
  // whole store written to `pending` (`*rewritten` set), which the commit
  // renames over the file. IoError (with the cause) on failure.
  Result<io::FileDigest> prepare_commit(const std::filesystem::path& pending, bool* rewritten);
  // The commit that prepare_commit readied has happened; `in_place`: its
  // pending copy, if any, was renamed over the file.
  Result<void> committed(bool rewritten, bool in_place);

  // Replaces the analysis settings: the words are indexed again and the
  // next commit writes the file afresh.
  void reanalyse(const hybrid::BM25Config& config);

 private:
  // Indexes `text` under `id` (it holds no text yet).
  void index(std::uint64_t id, std::string text);
  // Drops the text of `id` from memory; false when it had none.
  bool forget(std::uint64_t id);
  // The whole store as a file, header first.
  void write_all(io::AtomicFile& out) const;
  // Live bytes of entries that a fresh file would hold.
  std::uint64_t live_bytes() const { return header_bytes_ + live_entry_bytes_; }

  hybrid::BM25Config config_;
  hybrid::BM25Engine words_;
  std::unordered_map<std::uint64_t, std::string> wordless_;
  std::filesystem::path file_;
  FileSystem* fs_ = nullptr;
  io::AppendFile appends_;
  std::uint64_t header_bytes_ = 0;
  std::uint64_t live_entry_bytes_ = 0;
  // The file must be written afresh at the next commit (a removal that did
  // not reach it, new settings, a file that could not be opened).
  bool rewrite_ = false;
  bool changed_ = false;
};

}  // namespace zel::detail
