/*
 * Tests BellwetherIngest over a small archive: which files discovery picks and in what order, the
 * since_date filter, dispatch to journal, chart or report handling by file name, per-pass
 * statistics, incremental skipping and retries, single-file calls, chart metadata, and the watch
 * loop. The IngestTest fixture builds, under a temporary directory, a CRLF journal at the root,
 * one chart under charts/ and one report under reports/, plus a database with no encoders.
 * RecordingIngest overrides the two store hooks so passes succeed and their metadata can be
 * inspected. The plain class is expected to fail every store with the encoder-required messages.
 */
#include "zel/ingest.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "test_util.hpp"
#include "zel/document.hpp"

namespace zel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Keeps each path's parent directory name and file name, then sorts. Comparisons thus ignore the
// temporary prefix and discovery order: root/charts/GC_1D.jpg becomes "charts/GC_1D.jpg".
std::vector<std::string> sorted_names(const std::vector<fs::path>& paths) {
  std::vector<std::string> names;
  for (const fs::path& p : paths) names.push_back(p.lexically_relative(p.parent_path().parent_path()).string());
  std::sort(names.begin(), names.end());
  return names;
}

// Plays a build with encoders: stores succeed with increasing ids, and a
// source path containing "boom" throws from the store.
class RecordingIngest : public BellwetherIngest {
 public:
  using BellwetherIngest::BellwetherIngest;
  // Metadata of each successful store, in call order. Its size after each push is the id handed
  // back, so ids run 1, 2, 3 and so on.
  std::vector<Metadata> stored;
  // Every text passed to store_text, including texts whose store then throws.
  std::vector<std::string> texts;

 protected:
  // The text is kept before record runs, so a "boom" file still leaves its text here even though
  // nothing is stored.
  Result<std::uint64_t> store_text(std::string_view text, const Metadata& metadata) override {
    texts.emplace_back(text);
    return record(metadata);
  }
  // The image path is ignored: nothing is read, which is why charts can point at files that do not
  // exist.
  Result<std::uint64_t> store_image(const fs::path&, const Metadata& metadata) override { return record(metadata); }

 private:
  // Throwing, rather than returning an error, checks that the ingest pass catches exceptions and
  // reports them as "path: boom".
  Result<std::uint64_t> record(const Metadata& metadata) {
    if (metadata.source_file.find("boom") != std::string::npos) throw std::runtime_error("boom");
    stored.push_back(metadata);
    return stored.size();
  }
};

// Only the storage path is set; every other field keeps its default.
DatabaseConfig database_at(const fs::path& path) {
  DatabaseConfig config;
  config.path = path;
  return config;
}

class IngestTest : public ::testing::Test {
 protected:
  // dir_ is declared before db_, so the temporary directory exists before the database is built
  // from a path inside it. root_ is also set before this body writes files under it.
  IngestTest() : db_(database_at(dir_ / "db")) {
    config_.bellwether_output = root_;
    // CRLF line ends check that parsing and hashing work on the exact bytes read.
    write_file(root_ / "2024-06-03_Journal.md",
               "# Daily Journal\r\nGold: $2,345.50 | DXY 104.2\r\nBias: Bullish\r\n## Summary\r\nQuiet.\r\n");
    write_file(root_ / "charts" / "GC_4H_2024-06-04.png", "\x89PNG");
    write_file(root_ / "reports" / "weekly_2024-06-07.md", "# Week\nBias: neutral\n");
  }

  TempDir dir_;
  fs::path root_ = dir_ / "archive";
  VectorDatabase db_;
  IngestConfig config_;
};

// The expected list gives the selection rules. At the root, only names containing "Journal" in
// that case and ending ".md" in lower case are taken. From charts/, only ".png" files are taken,
// and nested/ is not entered. From reports/, every ".md" is taken, even one named like a journal.
// A directory whose name fits the rules is listed like a file.
TEST_F(IngestTest, DiscoverySelectsByDirectoryNameAndExtension) {
  write_file(root_ / "notes.md", "");
  write_file(root_ / "2024-06-03_journal.md", "");       // "Journal" is case-sensitive
  write_file(root_ / "2024-06-02_Journal.MD", "");       // so is the extension
  write_file(root_ / "2024-06-05_Journal.png", "");
  write_file(root_ / "charts" / "GC_1D.jpg", "");
  write_file(root_ / "charts" / "nested" / "GC_1W.png", "");
  write_file(root_ / "reports" / "2024-05-01_Journal.md", "");
  fs::create_directories(root_ / "2024-06-06_Journal.md");  // entries are not tested for being files
  BellwetherIngest ingest(db_);

  const std::vector<fs::path> files = ingest.discover_files(config_);
  EXPECT_EQ(sorted_names(files),
            (std::vector<std::string>{"archive/2024-06-03_Journal.md", "archive/2024-06-06_Journal.md",
                                      "charts/GC_4H_2024-06-04.png", "reports/2024-05-01_Journal.md",
                                      "reports/weekly_2024-06-07.md"}));
  // Journals, then charts, then reports.
  std::vector<std::string> groups;
  // The group is the parent directory name. The rank lambda maps archive to 0, charts to 1 and
  // reports to 2, so is_sorted checks that journals come first, then charts, then reports.
  for (const fs::path& p : files) groups.push_back(p.parent_path().filename().string());
  EXPECT_TRUE(std::is_sorted(groups.begin(), groups.end(), [](const std::string& a, const std::string& b) {
    const auto rank = [](const std::string& g) { return g == "archive" ? 0 : g == "charts" ? 1 : 2; };
    return rank(a) < rank(b);
  }));
  for (const fs::path& p : files) EXPECT_EQ(p, p.parent_path() / p.filename());

  // Turning off journals and reports leaves only the chart.
  IngestConfig only_charts = config_;
  only_charts.include_journals = only_charts.include_reports = false;
  EXPECT_EQ(sorted_names(ingest.discover_files(only_charts)),
            std::vector<std::string>{"charts/GC_4H_2024-06-04.png"});
}

// Names dated before since_date are dropped. A name dated exactly on it is kept, and so are names
// with no date, such as GC_4H.png.
TEST_F(IngestTest, SinceDateDropsOnlyEarlierDatedNames) {
  write_file(root_ / "2024-05-31_Journal.md", "");
  write_file(root_ / "2024-06-01_Journal.md", "");
  write_file(root_ / "charts" / "GC_4H.png", "");
  BellwetherIngest ingest(db_);
  config_.since_date = "2024-06-01";
  EXPECT_EQ(sorted_names(ingest.discover_files(config_)),
            (std::vector<std::string>{"archive/2024-06-01_Journal.md", "archive/2024-06-03_Journal.md",
                                      "charts/GC_4H.png", "charts/GC_4H_2024-06-04.png",
                                      "reports/weekly_2024-06-07.md"}));
  // An empty since_date turns the filter off: the three fixture files and the three added here
  // make 6.
  config_.since_date = "";
  EXPECT_EQ(ingest.discover_files(config_).size(), 6u);
}

TEST_F(IngestTest, MissingRootsAndRootsThatCannotBeListed) {
  // A default IngestConfig finds nothing, and ingesting with it returns all-zero counters rather
  // than an error.
  BellwetherIngest ingest(db_);
  EXPECT_TRUE(ingest.discover_files(IngestConfig{}).empty());
  ASSERT_OK_AND_ASSIGN(const IngestStats empty, ingest.ingest(IngestConfig{}));
  EXPECT_EQ(empty.errors + empty.journals_added + empty.skipped, 0u);

  // Missing charts/ and reports/ directories are not errors; only the root journal remains.
  fs::remove_all(root_ / "charts");
  fs::remove_all(root_ / "reports");
  EXPECT_EQ(ingest.discover_files(config_).size(), 1u);

  // A root or subdirectory that exists but is a file cannot be listed: the
  // file-system error is thrown and the previous statistics stay.
  write_file(root_ / "charts", "not a directory");
  EXPECT_THROW(ingest.ingest(config_), fs::filesystem_error);
  config_.bellwether_output = root_ / "2024-06-03_Journal.md";
  EXPECT_THROW(ingest.discover_files(config_), fs::filesystem_error);
  // The throwing passes did not replace last_stats, which still holds the empty pass's zero
  // errors.
  EXPECT_EQ(ingest.last_stats().errors, 0u);
}

// With no encoders, every file fails at the store step, including an empty journal and one that is
// not UTF-8. The content is therefore not rejected before the store is attempted.
TEST_F(IngestTest, WithoutEncodersEveryFileFailsWithTheEncoderMessage) {
  write_file(root_ / "2024-06-04_Journal.md", "");                 // empty
  write_file(root_ / "2024-06-05_Journal.md", "# \xff\xfe\x80\n");  // not UTF-8
  BellwetherIngest ingest(db_);
  for (int pass = 0; pass < 2; ++pass) {  // nothing is remembered, so nothing is skipped
    ASSERT_OK_AND_ASSIGN(const IngestStats stats, ingest.ingest(config_));
    EXPECT_EQ(stats.journals_added + stats.charts_added + stats.reports_added + stats.skipped, 0u);
    EXPECT_EQ(stats.errors, 5u);
    std::vector<std::string> messages = stats.error_messages;
    // Sorted so the comparison does not depend on discovery order.
    std::sort(messages.begin(), messages.end());
    const std::string text_error = ": " + std::string(msg::TEXT_ENCODING_REQUIRES_ONNX);
    EXPECT_EQ(messages,
              (std::vector<std::string>{(root_ / "2024-06-03_Journal.md").string() + text_error,
                                        (root_ / "2024-06-04_Journal.md").string() + text_error,
                                        (root_ / "2024-06-05_Journal.md").string() + text_error,
                                        (root_ / "charts/GC_4H_2024-06-04.png").string() + ": " +
                                            std::string(msg::IMAGE_ENCODING_REQUIRES_ONNX),
                                        (root_ / "reports/weekly_2024-06-07.md").string() + text_error}));
    // last_stats holds a copy of what the pass returned.
    EXPECT_EQ(ingest.last_stats().error_messages, stats.error_messages);
  }
  // A file whose store failed is not marked as ingested.
  EXPECT_FALSE(ingest.is_ingested(root_ / "2024-06-03_Journal.md"));
}

TEST_F(IngestTest, StoredRecordsCountersAndIncrementalSkips) {
  // The name contains "boom", so RecordingIngest throws while storing it. The directory named like
  // a report below fails to open with the report message.
  write_file(root_ / "reports" / "boom_2024-06-08.md", "x");
  fs::create_directories(root_ / "reports" / "dir_report.md");
  RecordingIngest ingest(db_);
  ASSERT_OK_AND_ASSIGN(IngestStats stats, ingest.ingest(config_));
  EXPECT_EQ(stats.journals_added, 1u);
  EXPECT_EQ(stats.charts_added, 1u);
  EXPECT_EQ(stats.reports_added, 1u);
  EXPECT_EQ(stats.errors, 2u);
  std::vector<std::string> messages = stats.error_messages;
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (std::vector<std::string>{
                          (root_ / "reports/boom_2024-06-08.md").string() + ": boom",
                          (root_ / "reports/dir_report.md").string() + ": " + std::string(msg::FAILED_TO_OPEN_REPORT)}));

  ASSERT_EQ(ingest.stored.size(), 3u);
  // Returns a copy of the first stored record of that type. It needs such a record to exist, which
  // the size check just above guarantees for these three types.
  const auto by_type = [&](DocumentType type) {
    return *std::find_if(ingest.stored.begin(), ingest.stored.end(),
                         [&](const Metadata& md) { return md.type == type; });
  };
  const Metadata journal = by_type(DocumentType::Journal);
  // Both text files are stored through store_text. The journal's text is picked by its heading
  // rather than by position.
  const std::string journal_text = ingest.texts[0].starts_with("# Daily") ? ingest.texts[0] : ingest.texts[1];
  EXPECT_EQ(journal.source_file, (root_ / "2024-06-03_Journal.md").string());
  EXPECT_EQ(journal.date, "2024-06-03");
  EXPECT_EQ(journal.bias, "BULLISH");
  // "2,345.50" loses its comma before conversion.
  EXPECT_EQ(journal.gold_price, 2345.5f);
  EXPECT_EQ(journal.dxy, 104.2f);
  // The hash is over the exact text handed to the store, CR bytes included.
  EXPECT_EQ(journal.content_hash, content_hash(journal_text));
  // The store hands back the id; the metadata passed in keeps id 0.
  EXPECT_EQ(journal.id, 0u);
  // Above 1.7e12 means milliseconds: the same moment counted in seconds would be about 1.7e9.
  EXPECT_GT(journal.created_at, 1'700'000'000'000);
  EXPECT_LE(journal.created_at, journal.updated_at);
  const Metadata report = by_type(DocumentType::WeeklyRundown);
  EXPECT_EQ(report.bias, "NEUTRAL");
  EXPECT_EQ(report.date, "2024-06-07");
  // The chart's asset is its file name without the extension.
  EXPECT_EQ(by_type(DocumentType::Chart).asset, "GC_4H_2024-06-04");

  EXPECT_TRUE(ingest.is_ingested(root_ / "2024-06-03_Journal.md"));
  // The ingested set compares paths as written, so the same file reached through "." counts as not
  // ingested.
  EXPECT_FALSE(ingest.is_ingested(root_ / "." / "2024-06-03_Journal.md"));  // compared as written
  // The second incremental pass skips the three stored files and tries the two failures again,
  // which fail as before.
  ASSERT_OK_AND_ASSIGN(stats, ingest.ingest(config_));
  EXPECT_EQ(stats.skipped, 3u);
  EXPECT_EQ(stats.errors, 2u);  // failures are retried
  EXPECT_EQ(stats.journals_added + stats.charts_added + stats.reports_added, 0u);

  // Without incremental mode, nothing is skipped and all three are stored again, making 6 records.
  config_.incremental = false;
  ASSERT_OK_AND_ASSIGN(stats, ingest.ingest(config_));
  EXPECT_EQ(stats.skipped, 0u);
  EXPECT_EQ(stats.journals_added + stats.charts_added + stats.reports_added, 3u);
  EXPECT_EQ(ingest.stored.size(), 6u);
}

// Type detection uses the file name, not the directory. reports/old_journal.md counts as a
// journal. charts/weekly_gold.png counts as a report and is read as text, giving 2 journals, 1
// chart and 2 reports.
TEST_F(IngestTest, DispatchIsByFileNameOnly) {
  write_file(root_ / "reports" / "old_journal.md", "# Old\n");
  write_file(root_ / "charts" / "weekly_gold.png", "\x89PNG\r\n\x1a\n");  // read as a Markdown report
  RecordingIngest ingest(db_);
  ASSERT_OK_AND_ASSIGN(const IngestStats stats, ingest.ingest(config_));
  EXPECT_EQ(stats.journals_added, 2u);
  EXPECT_EQ(stats.charts_added, 1u);
  EXPECT_EQ(stats.reports_added, 2u);
}

TEST_F(IngestTest, SingleFileOperations) {
  RecordingIngest ingest(db_);
  // A report keeps the type detected from its name and text.
  write_file(root_ / "reports" / "notes.md", "Catalyst Watchlist for June");
  // The id is 1 because this is the first store on this RecordingIngest.
  ASSERT_OK_AND_ASSIGN(const std::uint64_t id, ingest.ingest_report(root_ / "reports" / "notes.md"));
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(ingest.stored.back().type, DocumentType::CatalystWatchlist);
  // A journal is a journal whatever its name says.
  ASSERT_OK(ingest.ingest_journal(root_ / "reports" / "notes.md"));
  EXPECT_EQ(ingest.stored.back().type, DocumentType::Journal);
  EXPECT_EQ(ingest.last_stats().journals_added, 0u);  // direct calls leave the stats alone

  // A missing file, a directory and an unreadable file all map to IoError, each with the message
  // for the call that was made.
  ASSERT_ERROR(ingest.ingest_journal(root_ / "missing.md"), ErrorCode::IoError, msg::FAILED_TO_OPEN_JOURNAL);
  ASSERT_ERROR(ingest.ingest_report(root_ / "missing.md"), ErrorCode::IoError, msg::FAILED_TO_OPEN_REPORT);
  ASSERT_ERROR(ingest.ingest_journal(root_), ErrorCode::IoError, msg::FAILED_TO_OPEN_JOURNAL);
  // The root user bypasses permission bits, so the unreadable-file case only means something for
  // other users.
  if (geteuid() != 0) {  // root reads anything
    write_file(root_ / "locked.md", "x");
    fs::permissions(root_ / "locked.md", fs::perms::none);
    ASSERT_ERROR(ingest.ingest_journal(root_ / "locked.md"), ErrorCode::IoError, msg::FAILED_TO_OPEN_JOURNAL);
  }

  // Without encoders, direct calls fail with NotImplemented and the encoder message rather than
  // with an I/O error.
  BellwetherIngest plain(db_);
  ASSERT_ERROR(plain.ingest_journal(root_ / "2024-06-03_Journal.md"), ErrorCode::NotImplemented,
               msg::TEXT_ENCODING_REQUIRES_ONNX);
  ASSERT_ERROR(plain.ingest_chart(root_ / "charts" / "GC_4H_2024-06-04.png"), ErrorCode::NotImplemented,
               msg::IMAGE_ENCODING_REQUIRES_ONNX);
}

// The date comes from the file name first, otherwise from the immediate parent directory's name,
// and never from higher ancestors. The asset drops only the last extension, so GC.4H.png gives
// "GC.4H". A name with no extension gets an empty asset. None of these paths exist, since charts
// are not opened.
TEST_F(IngestTest, ChartDateAndAsset) {
  struct Case {
    fs::path path;
    std::string date;
    std::string asset;
  };
  const Case cases[] = {
      {"charts/2024-06-03/GC_4H.png", "2024-06-03", "GC_4H"},
      {"charts/GC_4H_2024-06-04.png", "2024-06-04", "GC_4H_2024-06-04"},
      // Only the directory's own name: the archive's dated root is not the chart's date.
      {"/data/2024-01-01_archive/charts/GC_4H_2024-06-04.png", "2024-06-04", "GC_4H_2024-06-04"},
      {"/data/2024-01-01_archive/charts/GC_4H.png", "", "GC_4H"},
      {"charts/GC.4H.png", "", "GC.4H"},
      {"charts/GC_4H", "", ""},
      {"GC_4H_2024-06-05.png", "2024-06-05", "GC_4H_2024-06-05"},
  };
  RecordingIngest ingest(db_);
  for (const Case& c : cases) {
    ASSERT_OK(ingest.ingest_chart(c.path));
    const Metadata& md = ingest.stored.back();
    EXPECT_EQ(md.type, DocumentType::Chart);
    EXPECT_EQ(md.source_file, c.path.string());
    EXPECT_EQ(md.date, c.date) << c.path;
    EXPECT_EQ(md.asset, c.asset) << c.path;
    EXPECT_TRUE(ingest.is_ingested(c.path));
    EXPECT_TRUE(md.content_hash.empty());  // the image is not read
    // The one rule, as the database's own add_image(path) and the Python ingest use it.
    Metadata rule = chart_record(c.path);
    rule.created_at = md.created_at;
    rule.updated_at = md.updated_at;
    EXPECT_EQ(rule, md) << c.path;
  }
  // Given bytes, chart_record hashes them. Even empty bytes give the digest of "" rather than an
  // empty field.
  EXPECT_EQ(chart_record("charts/GC_4H.png", "\x89PNG").content_hash, content_hash("\x89PNG"));
  EXPECT_EQ(chart_record("charts/GC_4H.png", "").content_hash, content_hash(""));
}

// The stop callback is checked before each pass, and the pause comes between passes. The first
// stop returns true at once, so no pass runs and no pause is taken.
TEST_F(IngestTest, WatchRunsOnePassPerFalseStop) {
  RecordingIngest ingest(db_);
  int calls = 0;
  ASSERT_OK(ingest.watch(config_, [&] { return ++calls > 0; }));  // default pause never reached
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(ingest.stored.empty());

  calls = 0;
  config_.incremental = false;
  // Stop returns false twice and then true: two passes with a 1 ms pause, and non-incremental mode
  // stores all three files each time.
  ASSERT_OK(ingest.watch(config_, [&] { return ++calls > 2; }, std::chrono::milliseconds(1)));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(ingest.stored.size(), 6u);  // two passes of three files

  // An empty stop function throws std::bad_function_call when called, and watch lets that
  // exception through.
  EXPECT_THROW((void)ingest.watch(config_, std::function<bool()>{}), std::bad_function_call);
  // A root that is a regular file makes the pass throw, and the filesystem_error leaves watch
  // unchanged.
  config_.bellwether_output = root_ / "2024-06-03_Journal.md";
  EXPECT_THROW((void)ingest.watch(config_, [] { return false; }, std::chrono::milliseconds(1)),
               fs::filesystem_error);
}

}  // namespace
}  // namespace zel
