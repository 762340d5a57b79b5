/*
 * Exercises the JSON-lines metadata store end to end: records are added, updated and removed in
 * memory, an add appends a line to the file, and sync rewrites the file with one line per live
 * record. Persistence is checked by opening a second store on the same path and calling init,
 * which reads the file back. Loading skips damaged lines and keeps the last line for an id. A
 * failed sync leaves the store dirty, and a dirty store is rewritten when destroyed. The last two
 * tests compare the store with a plain hash map under random changes, and kill a writer during
 * sync.
 */
#include "storage/metadata_store.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <unordered_map>

#include "test_util.hpp"

namespace zel {
namespace {

using testing::TempDir;
using testing::read_file;
using testing::write_file;

// Counts newline bytes, so a final line without a trailing newline is not counted; the tests use
// it to see how many lines an add or a sync left in the file.
std::size_t line_count(const std::filesystem::path& p) {
  const std::string s = read_file(p);
  return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
}

// Builds a Journal record whose source_file comes from the id, e.g. id 3 gives "journal/3.md", so
// records with the default date and asset still differ.
Metadata record(std::uint64_t id, std::string date = "2024-03-15", std::string asset = "GOLD") {
  Metadata md;
  md.id = id;
  md.type = DocumentType::Journal;
  md.date = std::move(date);
  md.asset = std::move(asset);
  md.source_file = "journal/" + std::to_string(id) + ".md";
  return md;
}

TEST(MetadataStore, FirstAddCreatesTheFileAndReloadsWithoutSync) {
  TempDir dir;
  const auto path = dir / "metadata.jsonl";
  MetadataStore s(path);
  ASSERT_OK(s.init());
  EXPECT_EQ(s.size(), 0u);
  // init on a missing path succeeds with an empty store and does not create the file; the first
  // add does.
  EXPECT_FALSE(std::filesystem::exists(path));
  Metadata md = record(1);
  // Market values are set so the reload below also checks that they survive the round trip.
  md.dxy = 104.2f;
  md.vix = 13.5f;
  md.yield_10y = 4.25f;
  ASSERT_OK(s.add(md));
  EXPECT_EQ(line_count(path), 1u);

  MetadataStore other(path);  // reads what add flushed, no sync in between
  ASSERT_OK(other.init());
  EXPECT_EQ(other.get(1), md);
}

// Of the eleven lines, ids 1 and 2 are valid, ids 3 and 4 have a wrong type, id 6 is not UTF-8,
// the empty line is skipped, id 8 is cut short, and id 5 appears twice with the second line kept,
// giving {1, 2, 5, 7}.
TEST(MetadataStore, LoadSkipsBadLinesAndLastLineWins) {
  TempDir dir;
  const auto path = dir / "metadata.jsonl";
  // Two million characters make sure a very long line is still read whole rather than dropped or
  // cut.
  const std::string long_text(2'000'000, 'a');
  write_file(path, std::string(R"({"id":1,"date":"d1"})") + "\n" +
                       "not json\n" +
                       R"({"id":2,"date":"d2"})" + "\n" +
                       R"({"id":5,"asset":"first"})" + "\n" +
                       R"({"id":3,"gold_price":null})" + "\n" +       // wrong type
                       R"({"id":4,"date":17})" + "\n" +               // wrong type
                       "{\"id\":6,\"bias\":\"\xC3\x28\"}\n" +         // not UTF-8
                       R"({"id":7,"source_file":")" + long_text + "\"}\n" +
                       "\n" + R"({"id":5,"asset":"second"})" + "\n" +
                       "{\"id\":8");                                   // cut last line
  MetadataStore s(path);
  ASSERT_OK(s.init());
  std::set<std::uint64_t> ids;
  for (const auto& md : s.all()) ids.insert(md.id);
  EXPECT_EQ(ids, (std::set<std::uint64_t>{1, 2, 5, 7}));
  EXPECT_EQ(s.get(5)->asset, "second");
  EXPECT_EQ(s.get(7)->source_file.size(), long_text.size());

  // A store that changed nothing leaves the file as it is, bad lines and all.
  const std::string before = read_file(path);
  // The store is clean after init, so sync must not rewrite the file even though the file has
  // lines the store dropped.
  ASSERT_OK(s.sync());
  EXPECT_EQ(read_file(path), before);
}

TEST(MetadataStore, SyncRewritesOneLinePerRecordAndLaterAddsLand) {
  TempDir dir;
  const auto path = dir / "metadata.jsonl";
  {
    MetadataStore s(path);
    ASSERT_OK(s.init());
    for (std::uint64_t id = 1; id <= 3; ++id) ASSERT_OK(s.add(record(id)));
    ASSERT_OK(s.add(record(2, "2024-01-01")));  // a second line for id 2
    Metadata changed = record(3);
    changed.bias = "bearish";
    ASSERT_OK(s.update(changed));
    ASSERT_OK(s.remove(1));
    ASSERT_OK(s.sync());
    // Id 1 is removed and the second add of id 2 replaced the first, so the rewrite holds only ids
    // 2 and 3.
    EXPECT_EQ(line_count(path), 2u);
    // The append stream must follow the replaced file.
    ASSERT_OK(s.add(record(4)));
    ASSERT_OK(s.remove(99));  // never added: still a change to write
    ASSERT_OK(s.sync());
    // Added after the second sync, so it is appended; the final file is the three synced lines for
    // 2, 3 and 4 plus this one, which is the 4 checked below.
    ASSERT_OK(s.add(record(5)));
  }  // destroyed clean: nothing to rewrite
  MetadataStore s(path);
  ASSERT_OK(s.init());
  EXPECT_EQ(s.size(), 4u);
  EXPECT_FALSE(s.get(1).has_value());
  EXPECT_EQ(s.get(2)->date, "2024-01-01");
  EXPECT_EQ(s.get(3)->bias, "bearish");
  EXPECT_TRUE(s.get(4) && s.get(5));
  EXPECT_EQ(line_count(path), 4u);
  // Only the data file may remain in the directory after the rewrites.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename(), "metadata.jsonl");  // no temporary left behind
}

TEST(MetadataStore, InvalidUtf8IsRejectedAndNothingStored) {
  TempDir dir;
  const auto path = dir / "metadata.jsonl";
  {
    MetadataStore s(path);
    // No init is called here; add works on a store that was never initialised.
    ASSERT_OK(s.add(record(1)));
    const std::string before = read_file(path);
    Metadata bad = record(2);
    // These bytes are not valid UTF-8, so every write path below must reject the record.
    bad.content_hash = "\xFF\xFE";
    ASSERT_ERROR(s.add(bad), ErrorCode::InvalidData, "Metadata is not valid UTF-8");
    ASSERT_ERROR(s.append_to_file(bad), ErrorCode::InvalidData, "Metadata is not valid UTF-8");
    // With id 1 the update targets a stored record, which shows that a rejected update leaves
    // record(1) unchanged.
    bad.id = 1;
    ASSERT_ERROR(s.update(bad), ErrorCode::InvalidData, "Metadata is not valid UTF-8");
    EXPECT_EQ(s.size(), 1u);
    EXPECT_EQ(s.get(1), record(1));
    EXPECT_EQ(read_file(path), before);
    ASSERT_OK(s.remove(5));  // dirty: the destructor rewrites, and must not throw
  }
  MetadataStore s(path);
  ASSERT_OK(s.init());
  EXPECT_EQ(s.get(1), record(1));
}

// Removing the parent directory makes the rewrite fail; the store must keep its records and its
// dirty state so a later sync can still write them.
TEST(MetadataStore, FailedSyncKeepsTheOldFileAndStaysDirty) {
  TempDir dir;
  const auto sub = dir / "sub";
  std::filesystem::create_directories(sub);
  const auto path = sub / "metadata.jsonl";
  MetadataStore s(path);
  ASSERT_OK(s.add(record(1)));
  std::filesystem::remove_all(sub);
  ASSERT_ERROR(s.sync(), ErrorCode::IoError, "Failed to open metadata file for writing");
  // Id 2 was never added, yet update succeeds and the record is stored, as the reread size of 2
  // shows.
  ASSERT_OK(s.update(record(2)));
  std::filesystem::create_directories(sub);
  ASSERT_OK(s.sync());  // still dirty: writes both records
  MetadataStore reread(path);
  ASSERT_OK(reread.init());
  EXPECT_EQ(reread.size(), 2u);
}

TEST(MetadataStore, Lookups) {
  TempDir dir;
  MetadataStore s(dir / "metadata.jsonl");
  ASSERT_OK(s.add(record(1, "2024-03-15", "GOLD")));
  ASSERT_OK(s.add(record(2, "2024-03-15T09:00", "GOLD")));
  Metadata chart = record(3, "2024-03-16", "SILVER");
  chart.type = DocumentType::Chart;
  ASSERT_OK(s.add(chart));
  auto ids = [](const std::vector<Metadata>& v) {
    std::set<std::uint64_t> out;
    for (const auto& md : v) out.insert(md.id);
    return out;
  };
  // Dates are compared as whole strings, so "2024-03-15T09:00" does not match "2024-03-15".
  EXPECT_EQ(ids(s.find_by_date("2024-03-15")), (std::set<std::uint64_t>{1}));
  EXPECT_EQ(ids(s.find_by_asset("GOLD")), (std::set<std::uint64_t>{1, 2}));
  // Assets also match only exactly; a prefix selects nothing.
  EXPECT_EQ(ids(s.find_by_asset("GOL")), (std::set<std::uint64_t>{}));
  EXPECT_EQ(ids(s.find_by_type(DocumentType::Chart)), (std::set<std::uint64_t>{3}));
  EXPECT_EQ(ids(s.all()), (std::set<std::uint64_t>{1, 2, 3}));
}

// Records are held compactly (shared strings, market values apart, slots
// reused): a random run of adds, updates and removals must give back every
// record as it was stored, list them in the order a hash map of records
// would (the order of the file's lines), and survive a sync and reload.
TEST(MetadataStore, CompactRecordsMatchAPlainMapThroughRandomChanges) {
  TempDir dir;
  MetadataStore s(dir / "metadata.jsonl");
  std::unordered_map<std::uint64_t, Metadata> model;
  // A fixed seed keeps the random run, and any failure, reproducible.
  std::mt19937_64 rng(7);
  // Returns a uniform value in 0 to n−1; n must be at least 1.
  const auto pick = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
  const auto random_record = [&](std::uint64_t id) {
    Metadata md;
    md.id = id;
    md.type = static_cast<DocumentType>(pick(12));
    // One record in four gets an empty date.
    md.date = pick(4) ? "2024-01-0" + std::to_string(pick(9) + 1) : "";
    md.asset = pick(2) ? "GOLD" : "";
    md.bias = pick(3) ? "" : "long";
    md.source_file = "doc" + std::to_string(pick(20)) + ".md";  // shared by several records
    md.content_hash = std::string(pick(2) ? 64 : 0, static_cast<char>('a' + pick(6)));
    for (const MetadataField& f : METADATA_FIELDS)
      if (f.kind == FieldKind::Market && pick(3) == 0) md.*f.market = static_cast<float>(pick(3000)) / 4;
    md.created_at = static_cast<std::int64_t>(pick(1'000'000'000'000));
    md.updated_at = md.created_at + 5;
    return md;
  };
  // 3000 steps over only 400 ids, so ids are removed, re-added and overwritten many times.
  for (int step = 0; step < 3000; ++step) {
    const std::uint64_t id = pick(400) + 1;
    // One step in four removes; the rest split between add and update, and the model overwrites
    // with insert_or_assign for both, matching the store.
    if (pick(4) == 0) {
      ASSERT_OK(s.remove(id));
      model.erase(id);
    } else {
      const Metadata md = random_record(id);
      ASSERT_OK(pick(2) ? s.add(md) : s.update(md));
      model.insert_or_assign(id, md);
    }
  }
  // Filters over reused slots must still select exactly what a scan does.
  std::vector<RecordFilter> filters(5);
  filters[0].type = DocumentType::Journal;
  filters[1].date = "2024-01-03";
  filters[2].asset = "GOLD";
  filters[2].bias = "long";
  // An inclusive range compared as strings, the same way passes compares.
  filters[3].date_from = "2024-01-02";
  filters[3].date_to = "2024-01-05";
  // The reference check: an unset field of the filter imposes no condition.
  const auto passes = [](const RecordFilter& f, const Metadata& md) {
    return (!f.type || md.type == *f.type) && (!f.date || md.date == *f.date) &&
           (!f.asset || md.asset == *f.asset) && (!f.bias || md.bias == *f.bias) &&
           (!f.date_from || md.date >= *f.date_from) && (!f.date_to || md.date <= *f.date_to);
  };
  const auto check = [&](const MetadataStore& store, const char* when) {
    SCOPED_TRACE(when);
    ASSERT_EQ(store.size(), model.size());
    for (const auto& [id, md] : model) EXPECT_EQ(store.get(id), md) << id;
    if (&store == &s) {  // a reloaded store has the order of the file's lines
      std::vector<std::uint64_t> order;
      for (const auto& [id, md] : model) order.push_back(id);
      EXPECT_EQ(store.ids(), order);
    }
    for (std::size_t i = 0; i < filters.size(); ++i) {
      std::set<std::uint64_t> expected;
      for (const auto& [id, md] : model)
        if (passes(filters[i], md)) expected.insert(id);
      const RecordSelection sel = store.select(filters[i]);
      const auto ids = sel.matching_ids();
      EXPECT_EQ(std::set<std::uint64_t>(ids.begin(), ids.end()), expected) << "filter " << i;
      // Every id from 1 to 400 is queried, including ids never stored or already removed, which
      // must not match.
      for (std::uint64_t id = 1; id <= 400; ++id) EXPECT_EQ(sel.matches(id), expected.contains(id)) << i << " " << id;
    }
  };
  check(s, "in memory");
  ASSERT_OK(s.sync());
  MetadataStore reloaded(dir / "metadata.jsonl");
  ASSERT_OK(reloaded.init());
  check(reloaded, "reloaded");
  // Reads the ids back from the rewritten file, line by line, to compare with the in-memory order.
  std::vector<std::uint64_t> lines;  // the rewritten file's order
  std::istringstream file(read_file(dir / "metadata.jsonl"));
  for (std::string line; std::getline(file, line);) lines.push_back(metadata_from_json(line).value().id);
  EXPECT_EQ(s.ids(), lines);
}

// A writer killed at random moments during sync leaves either the old file or
// the new one, whole; a temporary file left behind is never read.
TEST(MetadataStore, KilledSyncNeverLosesRecords) {
  TempDir dir;
  const auto path = dir / "metadata.jsonl";
  // Many records make the rewrite take long enough that random kills can land in the middle of it.
  constexpr std::uint64_t N = 20000;
  {
    MetadataStore s(path);
    // Without init and destroyed after the adds, so the file holds N lines dated "old".
    for (std::uint64_t id = 1; id <= N; ++id) ASSERT_OK(s.add(record(id, "old")));
  }
  std::mt19937 rng(5);
  for (int round = 0; round < 25; ++round) {
    const std::string tag = "new" + std::to_string(round);
    // The child updates every record to this round's tag and syncs; the parent kills it after a
    // random 0 to 60 ms.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      MetadataStore s(path);
      // _exit skips destructors and test teardown in the child, so the only write is the sync the
      // kill interrupts; code 2 marks a failed init.
      if (!s.init()) ::_exit(2);
      for (std::uint64_t id = 1; id <= N; ++id) (void)s.update(record(id, tag));
      (void)s.sync();
      ::_exit(0);
    }
    ::usleep(static_cast<useconds_t>(rng() % 60000));
    ::kill(pid, SIGKILL);
    // The exit status is not checked: the child may have finished or been killed.
    int status = 0;
    ::waitpid(pid, &status, 0);

    MetadataStore s(path);
    ASSERT_OK(s.init());
    ASSERT_EQ(s.size(), N) << "round " << round;
    // Every record must have the date of record 1, either "old" or some round's tag, never a mix
    // of two.
    const std::string date = s.get(1)->date;
    for (std::uint64_t id = 1; id <= N; ++id) ASSERT_EQ(s.get(id)->date, date) << "mixed file, round " << round;
  }
}

}  // namespace
}  // namespace zel
