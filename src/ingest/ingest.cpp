/*
 * Finds files in the output folder and stores each one in the database: markdown journals and
 * reports as text, and charts as images. Paths that were stored successfully are remembered for
 * incremental passes. pass_lock_ serialises whole operations. The public ingest_* methods and
 * ingest() take it, and ingest() calls the unlocked helpers so it does not take it again.
 * state_lock_ guards only ingested_files_ and stats_, and only for short reads and writes. watch()
 * repeats ingest() until stop returns true.
 */
#include "zel/ingest.hpp"

#include <exception>
#include <thread>

#include "core/clock.hpp"
#include "ingest/market_figures.hpp"
#include "ingest/read_file.hpp"
#include "zel/document.hpp"

namespace zel {
namespace {

namespace fs = std::filesystem;

// Entries of `dir` (not recursive) that `keep` accepts, in directory order.
template <class Pred>
void list_directory(const fs::path& dir, Pred keep, std::vector<fs::path>& out) {
  // directory_iterator throws filesystem_error when a directory cannot be read.
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    if (keep(entry.path())) out.push_back(entry.path());
  }
}

bool has_extension(const fs::path& path, std::string_view extension) {
  // The comparison is exact and includes the dot, so ".MD" does not match ".md".
  return path.extension().native() == extension;
}

}  // namespace

std::vector<fs::path> BellwetherIngest::discover_files(const IngestConfig& config) const {
  std::vector<fs::path> files;
  const fs::path& root = config.bellwether_output;
  // A missing root gives an empty list, not an error.
  if (!fs::exists(root)) return files;

  if (config.include_journals) {
    list_directory(
        root,
        [](const fs::path& p) {
          // Journals are searched only directly under root, by a case-sensitive "Journal" in the
          // filename.
          return has_extension(p, ".md") && p.filename().native().find("Journal") != std::string::npos;
        },
        files);
  }
  if (config.include_charts && fs::exists(root / "charts")) {
    list_directory(root / "charts", [](const fs::path& p) { return has_extension(p, ".png"); }, files);
  }
  if (config.include_reports && fs::exists(root / "reports")) {
    list_directory(root / "reports", [](const fs::path& p) { return has_extension(p, ".md"); }, files);
  }

  if (config.since_date) {
    const std::string& since = *config.since_date;
    // This is a string comparison of the extracted dates. Files whose names hold no date are kept.
    std::erase_if(files, [&](const fs::path& p) {
      const auto date = extract_date_from_filename(p.filename().native());
      return date && *date < since;
    });
  }
  return files;
}

Metadata BellwetherIngest::create_metadata(const ParsedDocument& document, const fs::path& path) const {
  Metadata md;
  md.type = document.type;
  md.date = document.date;
  md.bias = document.bias;
  md.source_file = path.native();
  ingest_detail::copy_market_figures(document, md);
  // The hash covers the parsed content, while store_text receives the raw file text.
  md.content_hash = content_hash(document.content);
  // Both timestamps are set to the same value.
  md.created_at = md.updated_at = now_ms();
  return md;
}

bool BellwetherIngest::is_ingested(const fs::path& path) const {
  const std::lock_guard guard(*state_lock_);
  return ingested_files_.contains(path.native());
}

IngestStats BellwetherIngest::last_stats() const {
  const std::lock_guard guard(*state_lock_);
  return stats_;
}

Result<std::uint64_t> BellwetherIngest::store_text(std::string_view text, const Metadata& metadata) {
  return db_->add_text(text, metadata, IngestOptions{});
}

Result<std::uint64_t> BellwetherIngest::store_image(const fs::path& path, const Metadata& metadata) {
  return db_->add_image(path, metadata, IngestOptions{});
}

// Only successful adds are remembered, so a failed file is retried on the next incremental pass.
Result<std::uint64_t> BellwetherIngest::remember(const fs::path& path, Result<std::uint64_t> added) {
  if (added) {
    const std::lock_guard guard(*state_lock_);
    ingested_files_.insert(path.native());
  }
  return added;
}

Result<std::uint64_t> BellwetherIngest::ingest_markdown(const fs::path& path, bool is_journal) {
  auto content = detail::read_whole_file(path);
  if (!content) {
    // Open and read failures both get the "failed to open" message.
    return fail(ErrorCode::IoError, is_journal ? msg::FAILED_TO_OPEN_JOURNAL : msg::FAILED_TO_OPEN_REPORT);
  }
  ZEL_ASSIGN_OR_RETURN(const ParsedDocument document, parse_markdown(*content, path.filename().native()));
  Metadata metadata = create_metadata(document, path);
  // The caller's journal flag overrides whatever type the parser detected.
  if (is_journal) metadata.type = DocumentType::Journal;
  return remember(path, store_text(*content, metadata));
}

Result<std::uint64_t> BellwetherIngest::ingest_journal(const fs::path& path) {
  const std::lock_guard pass(*pass_lock_);
  return ingest_markdown(path, /*is_journal=*/true);
}

Result<std::uint64_t> BellwetherIngest::ingest_report(const fs::path& path) {
  const std::lock_guard pass(*pass_lock_);
  return ingest_markdown(path, /*is_journal=*/false);
}

Result<std::uint64_t> BellwetherIngest::ingest_chart(const fs::path& path) {
  const std::lock_guard pass(*pass_lock_);
  return ingest_chart_locked(path);
}

Result<std::uint64_t> BellwetherIngest::ingest_chart_locked(const fs::path& path) {
  // The image is not read here: the image encoder reads it.
  const Metadata metadata = chart_record(path);
  return remember(path, store_image(path, metadata));
}

Result<IngestStats> BellwetherIngest::ingest(const IngestConfig& config) {
  const std::lock_guard pass(*pass_lock_);
  // Runs outside the try below, so a directory error leaves ingest() as an exception.
  const std::vector<fs::path> files = discover_files(config);
  IngestStats stats;
  for (const fs::path& path : files) {
    // With incremental set, paths remembered by earlier passes are counted as skipped and not
    // read.
    if (config.incremental && is_ingested(path)) {
      ++stats.skipped;
      continue;
    }
    // The kind comes from the filename alone, so the content phrase rules never apply here. For
    // example, "journal.png" goes to ingest_markdown as a Journal, and anything that is neither
    // Journal nor Chart is ingested as a report.
    const DocumentType kind = detect_document_type(path.filename().native(), {});
    const auto record_error = [&](std::string_view message) {
      ++stats.errors;
      stats.error_messages.push_back(path.native() + ": " + std::string(message));
    };
    // An exception from one file is counted as an error, and the pass moves on.
    try {
      // Points at this file's counter, which is bumped only on success.
      std::uint64_t* added = nullptr;
      Result<std::uint64_t> result;
      if (kind == DocumentType::Journal) {
        result = ingest_markdown(path, /*is_journal=*/true);
        added = &stats.journals_added;
      } else if (kind == DocumentType::Chart) {
        result = ingest_chart_locked(path);
        added = &stats.charts_added;
      } else {
        result = ingest_markdown(path, /*is_journal=*/false);
        added = &stats.reports_added;
      }
      if (result) {
        ++*added;
      } else {
        record_error(result.error().message);
      }
    } catch (const std::exception& e) {
      record_error(e.what());
    }
  }
  // Stats are published only once the pass ends, so last_stats() reports the previous pass until
  // then.
  const std::lock_guard guard(*state_lock_);
  stats_ = stats;
  return stats;
}

Result<void> BellwetherIngest::watch(const IngestConfig& config, const std::function<bool()>& stop,
                                     std::chrono::milliseconds pause) {
  // stop is checked only between passes, so a pass that has started runs to the end.
  while (!stop()) {
    // Per-file failures stay inside the stats and do not end the loop.
    ZEL_TRY(ingest(config));
    // sleep_for resumes after a signal interrupts it, for the remaining time.
    std::this_thread::sleep_for(pause);
  }
  return {};
}

}  // namespace zel
