// Storage internals: built into libzel, but not among the public headers a
// default install copies (the install component zel_storage_headers adds
// them for a native caller that still needs them). Includes only public
// headers and its siblings, so it reads the same from either place.
//
// MetadataStore: the Metadata record of every vector id, in memory and in a
// JSON-lines file (one compact record per line). `add` appends and flushes a
// line at once; updates and removals reach the file at the next `sync`, which
// replaces it atomically. When a file holds several lines for an id, the last
// one wins; malformed lines are skipped on load.
//
// No lock: the owner serialises writers (the database calls it under its own
// lock). Movable, not copyable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zel/file_system.hpp"
#include "zel/metadata.hpp"
#include "zel/result.hpp"
#include "zel/save_options.hpp"

namespace zel {

// What MetadataStore::load_committed found after the committed part.
struct MetadataTail {
  std::uint64_t records = 0;     // records read (and left out)
  std::uint64_t highest_id = 0;  // their highest id, 0 when none
};

namespace detail {
class RecordTable;
}

// What a query asks of the records: every field that is set must hold.
// Values match byte for byte (the asset as asset_match says); the date
// bounds are inclusive and compare byte-wise, so "YYYY-MM-DD" dates compare
// by time.
struct RecordFilter {
  std::optional<DocumentType> type;
  std::optional<std::string> date;
  std::optional<std::string> date_from;
  std::optional<std::string> date_to;
  std::optional<std::string> asset;
  std::optional<std::string> bias;
  AssetMatch asset_match = AssetMatch::Exact;
};

// A RecordFilter resolved against a store's indexes (MetadataStore::select).
// Valid while the store lives and is not changed; the const methods may be
// called from several threads at once.
class RecordSelection {
 public:
  // Whether `id` has a record that passes. Constant time, copies nothing.
  bool matches(std::uint64_t id) const;
  // The number of ids matching_ids() walks: the shortest index list that
  // holds every match (every record when no field is set). An upper bound
  // on the matches.
  std::uint64_t candidate_count() const { return candidates_; }
  // The expected number of matches if the fields were independent: the
  // record count times each set field's share of the records.
  double estimated_matches() const { return estimate_; }
  // Every matching id, in no defined order.
  std::vector<std::uint64_t> matching_ids() const;
  // Equal for two ids with the same date; NO_DATE for an id without a record.
  std::uint32_t date_code(std::uint64_t id) const;
  static constexpr std::uint32_t NO_DATE = 0xFFFFFFFFu;

 private:
  friend class MetadataStore;
  bool matches_slot(std::uint32_t slot) const;

  const detail::RecordTable* table_ = nullptr;
  bool none_ = false;  // a value no record holds: nothing matches
  std::optional<std::uint8_t> type_;
  std::uint32_t date_ = NO_DATE, asset_ = NO_DATE, bias_ = NO_DATE;
  std::vector<std::uint8_t> date_ok_;  // by date code, when a range is set
  std::vector<std::uint8_t> asset_ok_;  // by asset code, when assets match by symbol
  std::vector<std::span<const std::uint32_t>> lists_;  // the slots matching_ids walks
  std::uint64_t candidates_ = 0;
  double estimate_ = 0.0;
};

class MetadataStore {
 public:
  // Remembers the path; opens nothing. A store that does not sync itself
  // (`syncs_itself` false) leaves persistence to its owner: neither its
  // destructor nor a move assignment rewrites the file.
  explicit MetadataStore(const std::filesystem::path& path, bool syncs_itself = true);
  MetadataStore(MetadataStore&&) noexcept;
  MetadataStore& operator=(MetadataStore&&) noexcept;
  MetadataStore(const MetadataStore&) = delete;
  MetadataStore& operator=(const MetadataStore&) = delete;
  // sync() (result ignored, never throws), then closes the append stream.
  ~MetadataStore();

  // load() when the file exists; otherwise no records and no file created.
  Result<void> init();
  // Reads the file, skipping malformed lines. Error: IoError "Failed to open
  // metadata file".
  Result<void> load();
  // Reads the first `committed_size` bytes, which must have the XXH3-64
  // checksum `committed_checksum` (else InvalidFormat "Checksum mismatch in
  // file: <path>"), strictly: each line there must be a valid record, else
  // InvalidFormat "Damaged record in metadata file: <path> line N". Lines
  // after it were never committed: they are not loaded, only counted
  // (malformed ones skipped). The checksum is computed as the lines are
  // parsed, and a mismatch is reported before a damaged line; after an
  // error the store may hold some of the records. Error: IoError "Failed to
  // open metadata file".
  Result<MetadataTail> load_committed(std::uint64_t committed_size, std::uint64_t committed_checksum);
  // load_committed() of `content`, the file's bytes as the caller read them
  // (errors name the store's path). Nothing is kept of `content`.
  Result<MetadataTail> load_committed(std::string_view content, std::uint64_t committed_size,
                                      std::uint64_t committed_checksum);
  // Stores a copy under md.id (replacing any) and appends its line. Errors:
  // InvalidData "Metadata is not valid UTF-8" (nothing stored); IoError
  // "Failed to open metadata file for append" (the record stays, a later
  // sync writes it).
  Result<void> add(const Metadata& md);
  // add_validated() for each record in order, their lines appended with one
  // write and one flush (the file bytes of add called record by record).
  // Error: the IoError of add (the records stay, a later sync writes them).
  Result<void> add_all_validated(std::span<const Metadata> records);
  // add() for a record the caller has already checked with validate_metadata
  // (so it is checked once on its way in); an unchecked record that is not
  // UTF-8 would be written as it is. Error: the IoError of add.
  Result<void> add_validated(const Metadata& md);
  // Appends the record's line and flushes. Errors: as add.
  Result<void> append_to_file(const Metadata& md);
  // Stores a copy under md.id; reaches the file at sync. Error: InvalidData
  // "Metadata is not valid UTF-8" (nothing stored).
  Result<void> update(const Metadata& md);
  // Erases the id if present; always succeeds.
  Result<void> remove(std::uint64_t id);

  // Copies; lists come in the hash map's iteration order. The finds match
  // exactly (byte for byte).
  std::optional<Metadata> get(std::uint64_t id) const;
  std::vector<Metadata> all() const;
  std::vector<Metadata> find_by_date(std::string_view date) const;
  std::vector<Metadata> find_by_type(DocumentType type) const;
  std::vector<Metadata> find_by_asset(std::string_view asset) const;
  std::size_t size() const;
  // The ids of every record, in the hash map's iteration order.
  std::vector<std::uint64_t> ids() const;
  bool contains(std::uint64_t id) const;
  // `filter` resolved against the store's indexes of type, date, asset and
  // bias, for testing ids without copying records and for listing the
  // matches without a scan of every record.
  RecordSelection select(const RecordFilter& filter) const;

  // When dirty, replaces the file atomically with one line per record; the
  // old file stays whole on any failure. Errors: IoError "Failed to open
  // metadata file for writing" or "Failed to write file: <path>" (dirty stays).
  Result<void> sync();
  // Writes one line per record to `target` (atomically replaced), leaving
  // the store's own file and its dirty flag alone; returns the XXH3-64
  // checksum of what it wrote. Without `sync_directory` the rename is durable
  // only once the caller fsyncs the directory. Errors as sync.
  Result<std::uint64_t> write_snapshot(const std::filesystem::path& target, bool sync_directory = true) const;
  // The owner has put a snapshot in place of the store's file: later adds
  // append to the new file and the store is clean.
  void snapshot_installed();
  // Whether the store holds changes its file lacks (beyond appended adds).
  bool dirty() const { return dirty_; }
  // Whether the file as it stands holds exactly the records: every change
  // since it was last written whole (or loaded with nothing after its
  // committed part) is an add appended to it. Then a commit needs no rewrite.
  bool only_appended() const { return only_appended_; }
  // Makes the appended lines durable and returns the file's size and XXH3-64
  // checksum, for a commit of the file as it stands (only_appended()).
  // Error: IoError "Failed to write file: <path>".
  Result<SavedDigest> sync_appended();

  // Every later write, sync and rename of the file is asked of `fs` first
  // (see FileSystem); nullptr: none. `fs` must outlive the store.
  void set_file_system(FileSystem* fs) { fs_ = fs; }

 private:
  // Makes room for the records of a file's `lines` before they are read.
  void reserve_for(std::string_view lines);
  // Appends `lines` (whole lines) and flushes.
  Result<void> append_lines(std::string lines);

  std::filesystem::path path_;
  std::unique_ptr<detail::RecordTable> records_;  // with the indexes of select()
  std::ofstream append_stream_;
  bool dirty_ = false;
  bool only_appended_ = false;
  bool syncs_itself_ = true;
  FileSystem* fs_ = nullptr;
};

}  // namespace zel
