// The ingest pipeline: discovers the Bellwether archive's journals, charts and
// reports, classifies, reads, parses and hashes each, and hands it to a
// VectorDatabase. A BellwetherIngest may be shared between threads: its
// passes and single-file ingests run one at a time (so no file is added
// twice), while is_ingested and last_stats answer at any time; the database
// calls lock inside the database.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "zel/database.hpp"
#include "zel/markdown.hpp"
#include "zel/metadata.hpp"
#include "zel/result.hpp"

namespace zel {

struct IngestConfig {
  // Archive root: journals at the top, "charts" and "reports" below it.
  std::filesystem::path bellwether_output;
  bool include_journals = true;
  bool include_charts = true;
  bool include_reports = true;
  bool overwrite_existing = false;  // kept for callers; the pipeline ignores it
  bool incremental = true;          // skip files this object already added
  // Drop files whose name carries a date earlier than this (byte order).
  std::optional<std::string> since_date;
};

struct IngestStats {
  std::uint64_t journals_added = 0;
  std::uint64_t charts_added = 0;
  std::uint64_t reports_added = 0;
  std::uint64_t skipped = 0;  // already added by this object
  std::uint64_t errors = 0;
  std::vector<std::string> error_messages;  // "<path>: <message>", one per failed file
};

// The pause of watch() between passes.
inline constexpr std::chrono::milliseconds WATCH_PAUSE = std::chrono::seconds(30);

class BellwetherIngest {
 public:
  // `db` is not owned and must outlive this object.
  explicit BellwetherIngest(VectorDatabase& db) : db_(&db) {}
  virtual ~BellwetherIngest() = default;
  BellwetherIngest(BellwetherIngest&&) = default;
  BellwetherIngest& operator=(BellwetherIngest&&) = default;
  BellwetherIngest(const BellwetherIngest&) = delete;
  BellwetherIngest& operator=(const BellwetherIngest&) = delete;

  // One pass over discover_files(config). Always a value: each failed file
  // is counted in `errors` with "<path>: <message>" (an Error's message or a
  // standard exception's what()) and the pass goes on. The stats replace
  // last_stats(). A directory that exists but cannot be listed throws
  // std::filesystem::filesystem_error, and last_stats() is left unchanged.
  Result<IngestStats> ingest(const IngestConfig& config);

  // Calls `stop`; unless it returns true, runs a pass and sleeps `pause`
  // (resumed when a signal interrupts it), then repeats. Blocks the calling
  // thread; `stop` runs on it. Exceptions of ingest() propagate; an empty
  // `stop` throws std::bad_function_call.
  Result<void> watch(const IngestConfig& config, const std::function<bool()>& stop,
                     std::chrono::milliseconds pause = WATCH_PAUSE);

  // Read, parse and store one Markdown file; on success the path is
  // remembered as ingested and the new id returned. IoError "Failed to open
  // journal file" / "Failed to open report file" when it cannot be opened or
  // read (a directory included); otherwise the database's error unchanged
  // (without encoders always NotImplemented). A journal is stored with type
  // Journal; a report keeps the type detected from its name and text.
  Result<std::uint64_t> ingest_journal(const std::filesystem::path& path);
  Result<std::uint64_t> ingest_report(const std::filesystem::path& path);
  // Stores a chart image (not opened here) with the record chart_record(path)
  // makes (zel/metadata.hpp): asset and date from the names, no content hash.
  // Errors as above, from the database's image add.
  Result<std::uint64_t> ingest_chart(const std::filesystem::path& path);

  // A copy of the statistics of the most recent ingest() pass; all zero
  // before the first.
  IngestStats last_stats() const;

  // Journals ("*.md" with "Journal" in the name) in the root, "*.png" in
  // root/"charts", "*.md" in root/"reports", each in directory order, then
  // since_date applied. Empty when the root does not exist. Throws
  // std::filesystem::filesystem_error when an existing one cannot be listed.
  std::vector<std::filesystem::path> discover_files(const IngestConfig& config) const;

  // The record for a parsed document: id 0, its type, date, bias and
  // figures, source_file = path, content_hash of its content, both time
  // stamps = now in ms since the epoch.
  Metadata create_metadata(const ParsedDocument& document, const std::filesystem::path& path) const;

  // Whether this object has added exactly this path string before.
  bool is_ingested(const std::filesystem::path& path) const;

 protected:
  // Where documents go: the database's add_text and add_image with default
  // options. A subclass may stand in for the database (tests use it to play
  // a build with encoders).
  virtual Result<std::uint64_t> store_text(std::string_view text, const Metadata& metadata);
  virtual Result<std::uint64_t> store_image(const std::filesystem::path& path, const Metadata& metadata);

 private:
  // The ingests with pass_lock_ held.
  Result<std::uint64_t> ingest_markdown(const std::filesystem::path& path, bool is_journal);
  Result<std::uint64_t> ingest_chart_locked(const std::filesystem::path& path);
  Result<std::uint64_t> remember(const std::filesystem::path& path, Result<std::uint64_t> added);

  VectorDatabase* db_;  // not owned
  // Held for a whole pass or single-file ingest; taken before state_lock_.
  std::unique_ptr<std::mutex> pass_lock_ = std::make_unique<std::mutex>();
  mutable std::unique_ptr<std::mutex> state_lock_ = std::make_unique<std::mutex>();
  IngestStats stats_;                               // guarded by state_lock_
  std::unordered_set<std::string> ingested_files_;  // guarded by state_lock_; never shrinks, never persisted
};

}  // namespace zel
